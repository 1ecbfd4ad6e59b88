#!/usr/bin/env bash
# Builds the named modules (default: all) into an importable tree for development:
#   tools/dev-build.sh /tmp/zeb-dev style statistics
#   PYTHONPATH=/tmp/zeb-dev python -m pytest tests/test_style.py
# The tree holds the package's Python layers and the built modules; nothing is installed.
# It builds for the `python` on PATH (or $PYTHON), which needs pybind11; cmake and ninja come
# from PATH or that interpreter's scripts folder. Inside a virtual environment (such as the
# project's .venv, activated) whatever is missing of the three is installed into it first.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: tools/dev-build.sh OUTDIR [module...]}
shift
python=${PYTHON:-$(command -v python || command -v python3)}
PATH="$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
missing=()
"$python" -c "import pybind11" 2>/dev/null || missing+=("pybind11>=2.12,<4")
cmake_ok() {
  local version
  version=$(cmake --version 2>/dev/null | head -n1 | awk '{print $3}') || return 1
  [ -n "$version" ] && [ "$(printf '%s\n' 3.26 "$version" | sort -V | head -n1)" = 3.26 ]
}
cmake_ok || missing+=("cmake>=3.26")
command -v ninja >/dev/null || missing+=(ninja)
if [ ${#missing[@]} -gt 0 ]; then
  if "$python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
    echo "dev-build: installing the build tools ${missing[*]} into $("$python" -c 'import sys; print(sys.prefix)')" >&2
    "$python" -m pip install -q "${missing[@]}"
  else
    echo "dev-build: build tools missing for $python; install them with:" >&2
    echo "  $python -m pip install $(printf "'%s' " "${missing[@]}")" >&2
    exit 1
  fi
fi
build="build/dev-$(basename "$out")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_TEST_PROBE=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target launcher announce addons chartdefaults _probe "$@"
else
  cmake --build "$build"
fi
rm -rf "$out/zeb"
mkdir -p "$out"
cp -r platform_layers/zeb "$out/"
cp "$build"/*.so "$out/zeb/py/"
