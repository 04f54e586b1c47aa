#!/usr/bin/env bash
# Builds the core and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of their own and runs the whole C++ suite there: the windows, the
# per-instrument states and the skip list manage raw memory. Any report fails the run.
# Needs only what scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BUILD_TESTS=ON "${werror_cmake[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-g -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
for binary in "$build"/core-library/tarq_core_tests "$build"/brevant-skiplist/brevant_skiplist_tests; do
  if [ -x "$binary" ]; then
    echo "asan: $binary"
    "$binary" --gtest_brief=1
  fi
done
