#!/usr/bin/env bash
# Sets the machine up, then runs every test: the C++ core suite under ctest and the
# Python suite under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARQ_BUILD_TESTS=ON
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

if compgen -G "python-binding/tests/test_*.py" >/dev/null; then
  python3 -m pytest -q python-binding/tests
fi
