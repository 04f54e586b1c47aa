#!/usr/bin/env bash
# Builds tarq_py for CPython 3.12 (from pyenv, or a python3.12 on the PATH) in a virtual
# environment of its own and runs the Python suite there. Run after scripts/setup.sh,
# which installs the native packages. Where no 3.12 interpreter is installed the run is
# skipped, and says so in a banner: a skip must not pass unnoticed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

python312=""
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 "$(command -v python3.12 || true)"; do
  # A pyenv shim exists whether or not the version behind it does: run it to be sure.
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c "import sys" 2>/dev/null; then
    python312=$candidate
    break
  fi
done
if [ -z "$python312" ]; then
  cat <<'BANNER'
########################################################################################
##  python312: SKIPPED. No CPython 3.12 interpreter was found (looked for pyenv's
##  versions/3.12* and for python3.12 on the PATH): the Python suite did NOT run on 3.12.
########################################################################################
BANNER
  exit 0
fi

echo "python312: $python312"
venv=build/venv-3.12
"$python312" -m venv "$venv"
"$venv/bin/python" -m pip install "${pip_quiet[@]}" "scikit-build-core>=0.10" pytest numpy
"$venv/bin/python" -m pip install "${pip_quiet[@]}" "${werror_pip[@]}" --no-build-isolation .
"$venv/bin/python" -m pytest -q python-binding/tests
