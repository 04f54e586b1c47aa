#!/usr/bin/env bash
# Builds tarq_py for CPython 3.12 (from pyenv) in a virtual environment of its own and
# runs the Python suite there. Run after scripts/setup.sh, which installs the native
# packages. Skipped, with a note, where no 3.12 interpreter is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

python312=""
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 "$(command -v python3.12 || true)"; do
  # A pyenv shim exists whether or not the version behind it does: run it to be sure.
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c "import sys" 2>/dev/null; then
    python312=$candidate
    break
  fi
done
if [ -z "$python312" ]; then
  echo "python312: no CPython 3.12 found, skipped"
  exit 0
fi

venv=build/venv-3.12
"$python312" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check "scikit-build-core>=0.10" pytest numpy
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation .
"$venv/bin/python" -m pytest -q python-binding/tests
