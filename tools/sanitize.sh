#!/usr/bin/env bash
# Builds the extension modules (with the frame probe module) under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the test suite under them:
#   tools/sanitize.sh [--leaks] [pytest argument...]
#   tools/sanitize.sh tests/test_frame.py -k unpack
# Everything lives apart from the normal build: the environment in .venv-sanitize, the CMake
# tree in build/sanitize, the sanitizer logs in build/sanitize/logs. Reruns keep both and only
# recompile what changed. The run fails when pytest fails or when any sanitizer wrote a log
# (the logs are printed): pytest's capture would swallow a report from a test that passed.
# --leaks (or ZEB_SANITIZE_LEAKS=1) turns leak detection on, with full stacks (the test run
# takes several times longer). Expect reports from the libraries' import-time allocations; a
# child process that leaks exits with status 1, which fails a test that checks its status.
# Settings of your own in ASAN_OPTIONS / UBSAN_OPTIONS come after ours and win.
# .venv-sanitize is made with the interpreter that tools/python.sh chooses; one that another
# Python made is made anew.
set -euo pipefail
source "$(dirname "$0")/python.sh"
zeb_python
cd "$(dirname "$0")/.."

leaks=${ZEB_SANITIZE_LEAKS:-0}
if [ "${1:-}" = --leaks ]; then
  leaks=1
  shift
fi
asan="detect_leaks=$leaks"
# The interpreter has no frame pointers: without the slow unwinder a leak's stack ends there.
[ "$leaks" = 1 ] && asan="$asan:fast_unwind_on_malloc=0"

venv=.venv-sanitize
build=build/sanitize
logs=$build/logs
cxx=${CXX:-g++}

# The interpreter is not instrumented, so the runtimes are preloaded. libasan must come first;
# libstdc++ beside it, or the exception interceptor aborts on the first C++ throw in a library
# loaded later (importing matplotlib is enough). libubsan is found for the start-up hook below.
runtime() {
  local lib
  lib=$("$cxx" -print-file-name="$1")
  if [ ! -e "$lib" ]; then
    echo "sanitize: $1 not found (does $cxx come with the sanitizer runtimes?)" >&2
    exit 2
  fi
  realpath "$lib"
}
libasan=$(runtime libasan.so)
libubsan=$(runtime libubsan.so)
libstdcxx=$(runtime libstdc++.so.6)

zeb_python_venv "$venv"
if [ ! -x "$venv/bin/python" ]; then
  echo "sanitize: creating $venv"
  "$python" -m venv "$venv"
  # The build requirements, so that the package builds in place (no isolated build
  # environment, which would be fetched anew on every run).
  "$venv/bin/python" - <<'EOF' >"$venv/build-requirements.txt"
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
EOF
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q -r "$venv/build-requirements.txt"
fi

# -O1 -g: usable stacks with line numbers at a tolerable speed; Debug keeps assertions on.
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer"
echo "sanitize: building into $build"
start=$SECONDS
# --config-settings, not its short -C, which pip before 23.1 does not know.
"$venv/bin/pip" install -q --no-build-isolation \
  --config-settings build-dir="$build" \
  --config-settings cmake.build-type=Debug \
  --config-settings cmake.define.ZEB_BUILD_TEST_PROBE=ON \
  --config-settings cmake.define.CMAKE_CXX_FLAGS="-O1 -g $sanitize" \
  --config-settings cmake.define.CMAKE_MODULE_LINKER_FLAGS="$sanitize" \
  --config-settings cmake.define.CMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  ".[test]"
echo "sanitize: built in $((SECONDS - start)) s"

# libubsan is a library of its own with its own report file, and the report path it reads
# from UBSAN_OPTIONS is handed to libasan's setter, which comes first in symbol lookup: its
# reports would go to stderr, where pytest's capture loses them. A start-up hook in this
# environment (every Python process of the run, children too) points each runtime at its own
# log_path through that runtime's own setter.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cat >"$site/_zeb_sanitize.py" <<'EOF_HOOK'
"""Start-up hook of tools/sanitize.sh: sends each sanitizer runtime's reports to its log_path."""
import ctypes
import os


def _log_path(variable):
    path = None
    for item in os.environ.get(variable, "").split(":"):
        key, _, value = item.partition("=")
        if key == "log_path":
            path = value
    return path


def _point(library, variable):
    path = _log_path(variable)
    if path:
        getattr(library, "__sanitizer_set_report_path")(os.fsencode(path))


def _install(ubsan_path):
    _point(ctypes.CDLL(ubsan_path), "UBSAN_OPTIONS")  # its own setter: dlsym on its handle
    _point(ctypes.CDLL(None), "ASAN_OPTIONS")  # the first in lookup order: libasan's


if os.environ.get("ZEB_SANITIZE_UBSAN"):
    _install(os.environ["ZEB_SANITIZE_UBSAN"])
EOF_HOOK
echo "import _zeb_sanitize" >"$site/_zeb_sanitize.pth"

rm -rf "$logs"
mkdir -p "$logs"
logs=$(realpath "$logs")

status=0
start=$SECONDS
# Freed memory is filled (max_free_fill_size) and the interpreter allocates with plain malloc,
# so a use-after-free of a Python object is seen even though the interpreter is not
# instrumented. Every child process inherits the settings and logs to the same folder.
LD_PRELOAD="$libasan $libstdcxx${LD_PRELOAD:+ $LD_PRELOAD}" \
PYTHONMALLOC=malloc \
ZEB_SANITIZE_UBSAN="$libubsan" \
ASAN_OPTIONS="log_path=$logs/asan:max_free_fill_size=4096:$asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="log_path=$logs/ubsan:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
MPLBACKEND=Agg \
  "$venv/bin/python" -m pytest -q "$@" || status=$?
echo "sanitize: tests ran in $((SECONDS - start)) s"

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  for report in "${reports[@]}"; do
    echo "===== $report"
    cat "$report"
  done
  echo "sanitize: ${#reports[@]} sanitizer report(s) in $logs" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: pytest failed (status $status)" >&2
  exit "$status"
fi
echo "sanitize: clean"
