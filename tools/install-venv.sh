#!/usr/bin/env bash
# Builds the package and installs it into ./.venv, with the test extras and the frame probe
# module that the tests need. examples/run_example.sh and .ci/run both call this, so they share
# one environment and one install, and running either never breaks the other.
#
# Nothing is rebuilt while the sources are unchanged since the last install: a stamp in .venv
# holds a hash of the files that go into the build. A change recompiles only the sources it
# touches: the build tools live in .venv and the build runs there (no isolated build
# environment, whose new path on every install would make every compile command new), in the
# CMake tree under build/ that each install reuses.
# .venv is made with the interpreter that tools/python.sh chooses ($PYTHON, else python3.11, else
# python3 that is a 3.11); one that another Python made is made anew.
set -euo pipefail
source "$(dirname "$0")/python.sh"
zeb_python
cd "$(dirname "$0")/.."
# What pip builds, as the stamp's hash reads it (with pip's short -C, so that the stamps of
# earlier installs stay valid); pip gets --config-settings, the only form that pip before 23.1
# knows (a venv of Debian 12's Python comes with pip 23.0.1).
install=(-C cmake.define.ZEB_BUILD_TEST_PROBE=ON ".[test]")
stamp=.venv/.zeb-install-stamp
log=build/install.log

# Hash of what the build reads: every file git would track (or, outside git, every file) except
# documents, the example, tests other than the probe module, benchmarks and scripts.
source_hash() {
  "$python" - "${install[*]}" <<'PY'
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
    if not os.path.isfile(path) or path.endswith(".md") and not path.startswith("platform_layers/"):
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

# The build tools, the package's dependencies and its test extras, from pyproject.toml.
requirements() {
  "$python" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
print("\n".join(project["build-system"]["requires"] + ["cmake>=3.26", "ninja"]
                + project["project"]["dependencies"]
                + project["project"]["optional-dependencies"]["test"]))
PY
}

zeb_python_venv .venv
wanted=$(source_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "zeb.py in .venv is up to date with the sources; no rebuild." >&2
  exit 0
fi
start=$SECONDS
if [ -f "$stamp" ]; then
  echo "Sources changed since the last install: rebuilding what changed into .venv ..." >&2
else
  echo "Building zeb.py into .venv (the first build takes a minute or two) ..." >&2
  "$python" -m venv .venv
fi
rm -f "$stamp"
wanted_requirements=$(requirements)
if [ "$(cat .venv/.zeb-requirements 2>/dev/null)" != "$wanted_requirements" ]; then
  echo "  installing the build tools and the dependencies" >&2
  rm -f .venv/.zeb-requirements
  .venv/bin/pip install -q -r <(printf '%s\n' "$wanted_requirements")
  printf '%s\n' "$wanted_requirements" >.venv/.zeb-requirements
fi

# pip's verbose output is the build's; the console shows its steps and the compiler's progress
# ("[12/40] Building ..."), the whole of it goes to the log, printed when the build fails.
mkdir -p build
echo "  compiling the extension modules (full output in $log)" >&2
status=0
.venv/bin/pip install -v --no-build-isolation "${install[@]/#-C/--config-settings}" \
  >"$log" 2>&1 &
pid=$!
tail -n +1 -f --pid=$pid "$log" 2>/dev/null \
  | grep --line-buffered -E '^ *\*\*\* (Configuring|Building|Installing|Making)|^ *\[[0-9]+/[0-9]+\] ' \
  | sed -u -E 's#^ *\*\*\* #  #; s#^ *(\[[0-9]+/[0-9]+\]) [A-Za-z+ ]* object [^ ]*/([^/ ]+)\.o$#    \1 \2#; s#^ *(\[[0-9]+/[0-9]+\]) Linking [A-Za-z+ ]* (module|library) ([^ ]+)$#    \1 linking \3#' \
  >&2 || true
wait $pid || status=$?
if [ $status -ne 0 ]; then
  echo "Build failed (exit $status); the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit $status
fi
echo "$wanted" >"$stamp"
echo "zeb.py installed into .venv in $((SECONDS - start)) s." >&2
