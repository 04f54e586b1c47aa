#!/usr/bin/env bash
# Sets the machine up, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARQ_BUILD_EXAMPLES=ON
cmake --build build/demo --target tarq_demo
build/demo/examples/tarq_demo
