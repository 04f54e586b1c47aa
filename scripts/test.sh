#!/usr/bin/env bash
# Sets the machine up, then runs every test: the C++ core suite under ctest and the
# Python suite under pytest, in the Python that tarq_py was installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARQ_BUILD_TESTS=ON "${werror_cmake[@]}"
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

if compgen -G "python-binding/tests/test_*.py" >/dev/null; then
  "$(tarq_python)" -m pytest -q python-binding/tests
fi
