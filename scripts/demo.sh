#!/usr/bin/env bash
# Sets the machine up (which builds and installs tarq_py), then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/demo.py
