#!/usr/bin/env bash
# Builds the package and installs it into ./.venv, with the test extras and the frame probe
# module that the tests need. examples/run_example.sh and .ci/run both call this, so they share
# one environment and one install, and running either never breaks the other.
# Nothing is rebuilt while the sources are unchanged since the last install: a stamp in .venv
# holds a hash of the files that go into the build.
set -euo pipefail
cd "$(dirname "$0")/.."
install=(-C cmake.define.ZEB_BUILD_TEST_PROBE=ON ".[test]")
stamp=.venv/.zeb-install-stamp

# Hash of what the build reads: every file git would track (or, outside git, every file) except
# documents, the example, tests other than the probe module, benchmarks and scripts.
source_hash() {
  python3 - "${install[*]}" <<'PY'
import hashlib, os, subprocess, sys

def files():
    try:
        listed = subprocess.run(["git", "ls-files", "-z", "-co", "--exclude-standard"],
                                capture_output=True, check=True).stdout.decode()
        return listed.split("\0")
    except (OSError, subprocess.CalledProcessError):
        found = []
        for root, dirs, names in os.walk("."):
            dirs[:] = [d for d in dirs if d not in (".git", ".venv", "build", "out", "__pycache__")]
            found += [os.path.relpath(os.path.join(root, n)) for n in names]
        return found

def builds(path):
    if not os.path.isfile(path) or path.endswith(".md"):
        return False
    if path.startswith(("examples/", "benchmarks/", ".ci/", "tools/")):
        return False
    return not path.startswith("tests/") or path.startswith("tests/probe/")

digest = hashlib.sha256(sys.argv[1].encode())
for path in sorted(filter(builds, files())):
    digest.update(path.encode() + b"\0")
    with open(path, "rb") as f:
        digest.update(hashlib.sha256(f.read()).digest())
print(digest.hexdigest())
PY
}

wanted=$(source_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "zeb.py in .venv is up to date with the sources; no rebuild." >&2
  exit 0
fi
if [ -f "$stamp" ]; then
  echo "Sources changed since the last install: rebuilding zeb.py into .venv ..." >&2
else
  echo "Building zeb.py and installing it into .venv; the first build takes about a minute ..." >&2
fi
python3 -m venv .venv
rm -f "$stamp"
.venv/bin/pip install -q "${install[@]}"
echo "$wanted" >"$stamp"
