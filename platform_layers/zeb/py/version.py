"""Version texts shown in the start-up banner."""
from importlib import metadata

try:
    ZEB_VERSION = metadata.version("zeb-py")
except metadata.PackageNotFoundError:  # running from a source tree that was never installed
    ZEB_VERSION = "0+unknown"

ZEB_RELEASE_DATE = "2026-12-14"
ZEB_DISTRIBUTION = "zeb-py"
