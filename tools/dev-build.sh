#!/usr/bin/env bash
# Builds the named modules (default: all) into an importable tree for development, whose tests
# then run with the package's dependencies, those of the project's .venv (tools/install-venv.sh):
#   source .venv/bin/activate
#   tools/dev-build.sh /tmp/zeb-dev style statistics
#   PYTHONPATH=/tmp/zeb-dev python -m pytest tests/test_style.py
# The tree holds the package's Python layers and the built modules; nothing is installed. With
# named modules it also builds every module that they and their test files import, read from
# the sources each time (so it follows the code as it changes).
# It builds for the interpreter that tools/python.sh chooses ($PYTHON, else python3.11 on PATH,
# else python3 that is a 3.11: with the project's .venv activated, that of .venv), which needs
# pybind11; cmake and ninja come from PATH or that interpreter's scripts folder. Inside a virtual
# environment (such as the project's .venv, activated) whatever is missing of the three is
# installed into it first.
set -euo pipefail
out=${1:?usage: tools/dev-build.sh OUTDIR [module...]}
shift
source "$(dirname "$0")/python.sh"
zeb_python
cd "$(dirname "$0")/.."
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
  # The named modules and what they import when they load, transitively: an extension module's
  # imports are its import statements ("zeb.py.<name>" literals, relative from_import calls) in
  # the sources CMakeLists.txt gives it; a Python layer's and a test file's are their import
  # lines. A test file is tests/test_<name>.py, with tests/conftest.py that pytest loads too.
  always=(launcher announce addons chartdefaults _probe)
  targets=$("$python" - "${always[*]}" "$@" <<'PY'
import re
import sys
from pathlib import Path

cmake = re.sub(r"#.*", "", Path("CMakeLists.txt").read_text())
sources = {m[1]: m[2].split() for m in re.finditer(r"\bzeb_module\(\s*(\w+)\s+([^)]*)\)", cmake)}
layers = {p.stem: p for p in Path("platform_layers/zeb/py").glob("*.py")}


def cpp_imports(name):
    found = set()
    for source in sources[name]:
        text = Path(source).read_text(encoding="utf-8")
        found.update(re.findall(r'"zeb\.py\.(\w+)[\w.]*"', text))
        found.update(m[1] for m in re.finditer(
            r'from_import\(\s*"(\w+)[\w.]*"\s*,\s*\{[^}]*\}\s*,\s*[1-9]', text))
    return found


def python_imports(path, package_relative):
    text = path.read_text(encoding="utf-8")
    found = set(re.findall(r"^\s*(?:import|from)\s+zeb\.py\.(\w+)", text, re.M))
    found.update(re.findall(r"^\s*import\s+.*\bzeb\.py\.(\w+)", text, re.M))
    heads = r"zeb\.py|\." if package_relative else r"zeb\.py"
    for m in re.finditer(rf"^\s*from\s+(?:{heads})\s+import\s+(\([^)]*\)|[^\n]*)", text, re.M):
        for item in m[1].strip("()").split(","):
            if item.split():
                found.add(item.split()[0])
    if package_relative:
        found.update(re.findall(r"^\s*from\s+\.(\w+)", text, re.M))
    return found


def imports(name):
    if name in sources:
        return cpp_imports(name)
    if name in layers:
        return python_imports(layers[name], True)
    return set()


always, named = sys.argv[1].split(), sys.argv[2:]
wanted = list(named)
for name in named:
    for test in (Path(f"tests/test_{name}.py"), Path("tests/conftest.py")):
        if test.is_file():
            wanted += sorted(python_imports(test, False))
seen = set()
while wanted:
    name = wanted.pop()
    if name not in seen:
        seen.add(name)
        wanted += sorted(imports(name))
# Named modules unknown here go to CMake as they are, which says what it does not know.
targets = [n for n in sources if n in seen and n not in always]
targets += [n for n in named if n not in sources.keys() | layers.keys()]
added = [n for n in targets if n not in named]
if added:
    print(f"dev-build: also building {', '.join(added)}, which {', '.join(named)} or "
          f"{'its tests import' if len(named) == 1 else 'their tests import'}", file=sys.stderr)
print(" ".join(targets))
PY
  )
  read -ra targets <<<"$targets"
  cmake --build "$build" --target "${always[@]}" "${targets[@]}"
else
  cmake --build "$build"
fi
rm -rf "$out/zeb"
mkdir -p "$out"
cp -r platform_layers/zeb "$out/"
cp "$build"/*.so "$out/zeb/py/"
