#!/usr/bin/env bash
# Builds the core and its tests with ThreadSanitizer in a build directory of their own
# and runs the engine's tests, the code that runs on several threads. Any report fails
# the run. Needs only what scripts/setup.sh installs (g++ ships libtsan); CI runs it
# after scripts/test.sh (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

# Test discovery is left to ctest time (PRE_TEST), which this script never reaches, so
# that the build does not run the instrumented binary outside the launcher below.
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BUILD_TESTS=ON "${werror_cmake[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-g -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$build" --target tarq_core_tests

# halt_on_error stops at the first report and exitcode makes it fail the run. Several
# runs see more interleavings; each is a fresh process, since the node registry (and so
# every node a test builds) lives as long as the process. Nothing is suppressed: the
# engine's workers synchronise through the standard library only, which TSan sees.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
# GCC 12's TSan cannot map its shadow memory under the wider address randomisation of
# recent kernels; run without randomisation where the machine allows it.
launch=()
if setarch "$(uname -m)" -R true 2>/dev/null; then launch=(setarch "$(uname -m)" -R); fi
for run in 1 2 3; do
  echo "tsan: run $run"
  "${launch[@]}" "$build/core-library/tarq_core_tests" --gtest_filter='FactorEngine*' --gtest_brief=1
done
