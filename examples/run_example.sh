#!/usr/bin/env bash
# Installs the package into ./.venv (the same install the tests use; no rebuild when the sources
# are unchanged) and runs the example evaluation on the sample data that the driver generates.
# Everything is written below ./out, cleared of the previous run's files first; the run ends by
# listing the files it wrote. Maps are drawn from the map data installed with the package.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-venv.sh
export MPLBACKEND=Agg
exec .venv/bin/python examples/driver.py --out out "$@"
