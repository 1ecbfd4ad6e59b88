# Sourced by the scripts of tools/ (not run): which interpreter they build for and make their
# environments with, by one rule. $PYTHON (a command or a path) when it is set; else python3.11
# on PATH; else python3 on PATH. The package is CPython 3.11's alone and a name can lie (a
# python3.11 that links to a 3.12), so each candidate is run and asked what it is before anything
# is installed. With none that is CPython 3.11 the script stops with one line that says what it
# found, and nothing made.

# One line about the interpreter that runs it: implementation, version, base prefix (an
# environment's is that of the interpreter that made it, so the line tells which one did).
# Written for whatever may stand under a Python's name, Python 2 included.
_zeb_python_ask='import platform, sys
sys.stdout.write("%s %s %s\n" % (platform.python_implementation(),
                                 platform.python_version(),
                                 getattr(sys, "base_prefix", sys.prefix)))'

# _zeb_python_line COMMAND: its line; fails when it does not run or does not answer in that form.
_zeb_python_line() {
  local line
  line=$("$1" -c "$_zeb_python_ask" 2>/dev/null </dev/null) || return 1
  [[ $line =~ ^[A-Za-z]+\ [0-9][^\ ]*\ . ]] || return 1
  printf '%s\n' "$line"
}

# "3.12.1" for a CPython, "PyPy 3.11.9" for another implementation.
_zeb_python_version() {
  local impl version
  read -r impl version _ <<<"$1"
  if [ "$impl" = CPython ]; then echo "$version"; else echo "$impl $version"; fi
}

# zeb_python: sets `python` (the chosen command, as a path) and `python_line` (its line), or
# stops the script (status 1) with the one line.
zeb_python() {
  local name path line found=() missing=()
  local names=(python3.11 python3)
  [ -n "${PYTHON:-}" ] && names=("$PYTHON")
  for name in "${names[@]}"; do
    if ! path=$(command -v -- "$name"); then
      missing+=("$name")
      continue
    fi
    [[ $path == /* ]] || path=$PWD/${path#./}
    if ! line=$(_zeb_python_line "$path"); then
      found+=("$name|does not run")
    elif [[ $line == "CPython 3.11."* ]]; then
      python=$path
      python_line=$line
      return 0
    else
      found+=("$name|is $(_zeb_python_version "$line")")
    fi
  done
  # What was found, the first one as on PATH: "python3 on PATH is 3.13.0 and there is no
  # python3.11", "python3.11 on PATH is 3.12.1 and python3 is 3.13.0".
  local what
  if [ -n "${PYTHON:-}" ]; then
    what="PYTHON=$PYTHON is not a command"
    [ ${#found[@]} -eq 0 ] || what="PYTHON=$PYTHON ${found[0]##*|}"
    echo "zeb.py needs CPython 3.11: $what; set PYTHON to a CPython 3.11, or unset it" >&2
    exit 1
  fi
  if [ ${#found[@]} -eq 0 ]; then
    what="there is no python3.11 or python3 on PATH"
  else
    what="${found[0]%|*} on PATH ${found[0]##*|}"
    if [ ${#found[@]} -eq 2 ]; then
      what+=" and ${found[1]%|*} ${found[1]##*|}"
    else
      what+=" and there is no ${missing[0]}"
    fi
  fi
  echo "zeb.py needs CPython 3.11: $what; install it or set PYTHON=/path/to/python3.11" >&2
  exit 1
}

# "CPython 3.12.1 of /usr/local", "PyPy 3.11.9 of /opt/pypy".
_zeb_python_where() {
  local impl version prefix
  read -r impl version prefix <<<"$1"
  echo "$impl $version of $prefix"
}

# zeb_python_venv DIR: removes the environment DIR unless the chosen interpreter made it (one
# that another Python made, or whose Python no longer runs, is never reused), saying so in one
# line; the script then makes it as it makes a missing one.
zeb_python_venv() {
  local dir=$1 line
  [ -e "$dir" ] || [ -L "$dir" ] || return 0
  if line=$(_zeb_python_line "$dir/bin/python"); then
    [ "$line" = "$python_line" ] && return 0
    echo "$dir was made by $(_zeb_python_where "$line"), not by $python" \
      "($(_zeb_python_where "$python_line")): making it anew" >&2
  else
    echo "$dir has no Python that runs: making it anew with $python" \
      "($(_zeb_python_where "$python_line"))" >&2
  fi
  rm -rf "$dir"
}
