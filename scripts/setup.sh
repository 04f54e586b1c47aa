#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian or Ubuntu machine, then builds
# tarq_py and installs it with pip. Inside an active virtual environment (or conda
# environment) it installs there; otherwise into the checkout's own virtual environment
# .venv, which it creates from the python3 found first on the PATH (the system's Python
# is never changed).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

packages=(g++ cmake ninja-build pkg-config liblz4-dev libssl-dev libgtest-dev libxsimd-dev)
python=$(tarq_python)
if [ -z "${VIRTUAL_ENV:-}" ] && [ -z "${CONDA_PREFIX:-}" ]; then
  base=$(command -v python3 || true)
  if [ -z "$base" ]; then
    packages+=(python3 python3-venv python3-dev)
  elif dpkg -S "$(readlink -f "$base")" >/dev/null 2>&1; then
    # Debian's Python ships venv's pip bootstrap and the C headers in packages of their
    # own; another Python (pyenv's, a hand-built one) brings both.
    "$base" -c "import ensurepip" 2>/dev/null || packages+=(python3-venv)
    "$base" -c "import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))" ||
      packages+=(python3-dev)
  fi
fi
apt_install "${packages[@]}"

if [ -z "${VIRTUAL_ENV:-}" ] && [ -z "${CONDA_PREFIX:-}" ]; then
  # A .venv whose interpreter no longer runs (its base Python was removed or upgraded)
  # is made anew.
  if ! { [ -x "$python" ] && "$python" -c "import sys" 2>/dev/null; }; then
    rm -rf .venv
    echo "creating the virtual environment .venv from $(command -v python3)"
    python3 -m venv .venv
  fi
fi

"$python" -m pip install "${pip_quiet[@]}" "scikit-build-core>=0.10" pytest numpy
"$python" -m pip install "${pip_quiet[@]}" "${werror_pip[@]}" --no-build-isolation .
if [ -z "${VIRTUAL_ENV:-}" ] && [ -z "${CONDA_PREFIX:-}" ]; then
  echo "tarq_py is installed in .venv: run .venv/bin/python, or source .venv/bin/activate first"
else
  echo "tarq_py is installed in $("$python" -c "import sys; print(sys.prefix)")"
fi
