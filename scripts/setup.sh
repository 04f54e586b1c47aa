#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine, then builds and
# installs the tarq_py module into the current Python with pip.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config liblz4-dev libssl-dev libgtest-dev libxsimd-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore "scikit-build-core>=0.10" pytest numpy
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
