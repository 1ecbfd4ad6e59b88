#!/usr/bin/env bash
# Installs the package into ./.venv (the same install the tests use; no rebuild when the sources
# are unchanged) and runs the example evaluation on the sample data that the driver generates.
# Everything is written below ./out; the run ends by listing the files it wrote.
# Maps are drawn from $ZEB_NATURALEARTH, by default the Natural Earth folder ../shared/naturalearth.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-venv.sh
export MPLBACKEND=Agg
if [ -z "${ZEB_NATURALEARTH:-}" ] && [ -d ../shared/naturalearth ]; then
  ZEB_NATURALEARTH="$(cd ../shared/naturalearth && pwd)"
  export ZEB_NATURALEARTH
fi
exec .venv/bin/python examples/driver.py --out out "$@"
