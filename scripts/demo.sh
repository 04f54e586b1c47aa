#!/usr/bin/env bash
# Sets the machine up (which builds and installs tarq_py), then runs the demo in the
# Python that tarq_py was installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
"$(tarq_python)" examples/demo.py
