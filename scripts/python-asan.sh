#!/usr/bin/env bash
# Runs the Python suite once with tarq_py built under AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC), in a virtual environment and a build directory of
# their own (build/venv-asan, build/py-asan). The binding hands out and takes back
# Python objects by reference count and borrows the buffers of the sequences it
# converts; this run checks that code, with the interpreter's own allocations checked
# too (PYTHONMALLOC=malloc sends them through the sanitizer's allocator). Any report
# fails the run: memory errors, undefined behaviour, and leaks other than the
# interpreter's own, which scripts/lsan-python.supp lists. Run after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
venv=build/venv-asan
if ! { [ -x "$venv/bin/python" ] && "$venv/bin/python" -c "import sys" 2>/dev/null; }; then
  # Made from the interpreter that scripts/setup.sh installed into (for a virtual
  # environment, the Python it was made from).
  "$(tarq_python)" -m venv --clear "$venv"
fi
"$venv/bin/python" -m pip install "${pip_quiet[@]}" "scikit-build-core>=0.10" pytest numpy
CXX=g++ "$venv/bin/python" -m pip install "${pip_quiet[@]}" "${werror_pip[@]}" --no-build-isolation \
  --config-settings=build-dir=build/py-asan \
  --config-settings=cmake.build-type=RelWithDebInfo \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$sanitizers" \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-g -O1" \
  "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
  .

# The interpreter itself is not instrumented, so the sanitizer runtime has to be loaded
# before anything else for the module's instrumented code to run.
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
for runtime in "$asan_runtime" "$ubsan_runtime"; do
  [ -e "$runtime" ] || { echo "python-asan: $runtime not found" >&2; exit 1; }
done

# The interpreter is built without frame pointers, on which the sanitizer's fast
# unwinder relies: allocation stacks are taken by the slower full unwinder, ten frames
# deep, enough for the suppressions to see the function they name and for a report to
# show our frames above the interpreter's allocator.
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 fast_unwind_on_malloc=0 malloc_context_size=10 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-python.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
# Deselected: the test that kills a caching process after a random delay of at most
# 0.3 s expects a first cache file to be complete by then, which the sanitizers'
# slowdown does not leave time for.
echo "python-asan: the Python suite with $asan_runtime and $ubsan_runtime preloaded"
LD_PRELOAD="$asan_runtime $ubsan_runtime" "$venv/bin/python" -m pytest -q -p no:cacheprovider python-binding/tests \
  --deselect python-binding/tests/test_cache.py::test_a_process_killed_while_caching_leaves_a_newest_file_that_restores
