#!/usr/bin/env bash
# Installs the package into ./.venv (the same install the tests use; no rebuild when the sources
# are unchanged) and runs the example evaluation on the sample data that the driver generates.
# Everything is written below ./out of the repository, or below --out (a relative one is taken
# from the folder the command is typed in), cleared of the previous run's files first; the run
# ends by listing the files it wrote. Maps are drawn from the map data installed with the package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/tools/install-venv.sh"
export MPLBACKEND=Agg ZEB_EXAMPLE_PROG=${0##*/}
# Runs where it was called, so that a relative --out and the paths it prints are the caller's;
# without --out the driver writes to the repository's out/.
exec "$repo/.venv/bin/python" "$repo/examples/driver.py" "$@"
