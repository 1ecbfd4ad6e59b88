#!/usr/bin/env bash
# Makes ./.venv-oldest: the package's dependencies with pandas and numpy at the oldest versions
# pyproject.toml allows, and prints the PYTHONPATH under which its interpreter imports the
# package built in ./.venv (tools/install-venv.sh first). .ci/run runs the whole test suite
# here too (the test extra is installed as in .venv), so that the range the package declares is
# the range that is tested: the fast paths reproduce pandas' results exactly, and the table
# reader and writer, the matched-data flow and the plots lean on pandas throughout. It is made,
# as .venv is, with the interpreter that tools/python.sh chooses; one that another Python made is
# made anew.
set -euo pipefail
source "$(dirname "$0")/python.sh"
zeb_python
cd "$(dirname "$0")/.."
venv=.venv-oldest

requirements() {
  "$python" - <<'PY'
import re, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
oldest = {"pandas", "numpy"}
for spec in project["dependencies"] + project["optional-dependencies"]["test"]:
    name = re.match(r"[A-Za-z0-9_.-]+", spec).group(0)
    if name.lower() in oldest:
        floor = re.search(r">=\s*([0-9][0-9.]*)", spec).group(1)
        spec = f"{name}=={floor}"
    print(spec)
PY
}

wanted=$(requirements)
zeb_python_venv "$venv"
if [ "$(cat "$venv/.zeb-requirements" 2>/dev/null)" != "$wanted" ]; then
  echo "Installing the oldest allowed pandas and numpy into $venv ..." >&2
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/pip" install -q -r <(printf '%s\n' "$wanted")
  printf '%s\n' "$wanted" >"$venv/.zeb-requirements"
fi
# The package as built into .venv, without building it again.
shim=build/oldest-path
package=$(.venv/bin/python -c 'import os, zeb; print(os.path.dirname(zeb.__file__))')
mkdir -p "$shim"
ln -sfn "$package" "$shim/zeb"
echo "$PWD/$shim"
