#!/usr/bin/env bash
# Fuzzes the cache-file loader (size field, LZ4 block, payload map, every operator
# decoder) with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, for a
# bounded time: `scripts/fuzz.sh [seconds]`, 120 by default. Installs clang and its
# sanitizer runtimes where missing, besides what scripts/setup.sh installs. The corpus
# starts from one valid file per operator type and grows in build/fuzz/corpus; a
# finding is written to build/fuzz/findings and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
seconds=${1:-120}

apt_install clang libclang-rt-dev

build=build/fuzz
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# clang before 19 declares the sized operator delete only when asked to, as GCC does by
# default.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BUILD_FUZZ=ON "${werror_cmake[@]}" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link -fsized-deallocation" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-g -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers"
cmake --build "$build" --target cache_file_fuzzer cache_file_seeds

corpus="$build/corpus"
findings="$build/findings"
mkdir -p "$corpus" "$findings"
"$build/core-library/cache_file_seeds" "$corpus"

export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"
"$build/core-library/cache_file_fuzzer" "$corpus" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/"
