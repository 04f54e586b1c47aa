#!/usr/bin/env bash
# Cross-compiles the core, the skip list and their C++ suite for 64-bit ARM (aarch64) in
# a build directory of its own and runs the suite there under qemu-user: the results must
# be the same bits on a processor other than x86-64. Installs what it needs itself, on
# a Debian machine: the cross compiler, qemu-user, and the arm64 builds of the libraries
# the core and its tests link, through dpkg's multiarch.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

host_packages=(g++-aarch64-linux-gnu qemu-user cmake ninja-build pkg-config)
arm64_packages=(liblz4-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64)
update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  update=1
fi
missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  update=1
fi
if [ "$update" -eq 1 ]; then
  apt_get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt_get install -y "${missing[@]}"
fi

# The tests are listed when ctest runs (through the emulator the toolchain file names),
# not after each link: the build never runs an aarch64 program on the host.
build=build/aarch64
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARQ_BUILD_TESTS=ON "${werror_cmake[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$build"

# Skipped here: the forked-child tests that start workers in the child. qemu-user (7.2, Debian 12's) aborts in a child
# forked while another thread lives as soon as that child starts a thread of its own
# ("qemu_plugin_vcpu_init_hook: assertion failed"), whatever the program; the test
# passes on x86-64. Every other test runs, the slowest in about 30 s.
ctest --test-dir "$build" --output-on-failure \
  --exclude-regex '^EngineInForkedChild\.(InheritedAndNewEnginesComputeInEveryChild|WorkersThatCannotStartAreTriedAgainAtEveryCompute)$'
