#!/usr/bin/env bash
# Installs the package into a virtual environment and runs the example evaluation on the
# sample data that the driver generates (everything is written below ./out).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv
.venv/bin/pip install -q .
export MPLBACKEND=Agg
exec .venv/bin/python examples/driver.py --out out "$@"
