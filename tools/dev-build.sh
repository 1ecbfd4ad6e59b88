#!/usr/bin/env bash
# Builds the named modules (default: all) into an importable tree for development:
#   tools/dev-build.sh /tmp/zeb-dev style statistics
#   PYTHONPATH=/tmp/zeb-dev python -m pytest tests/test_style.py
# The tree holds the package's Python layers and the built modules; nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: tools/dev-build.sh OUTDIR [module...]}
shift
build="build/dev-$(basename "$out")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_TEST_PROBE=ON \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target launcher announce addons chartdefaults _probe "$@"
else
  cmake --build "$build"
fi
rm -rf "$out/zeb"
mkdir -p "$out"
cp -r platform_layers/zeb "$out/"
cp "$build"/*.so "$out/zeb/py/"
