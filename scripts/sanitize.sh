#!/usr/bin/env bash
# Builds the program and its tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the whole suite there. Extra arguments go to ctest (for example: -L rpc).
#
#   scripts/sanitize.sh
#
# Environment: TOVRELL_ASAN_DIR (build directory, default build-asan/), TOVRELL_JOBS (build and
# test jobs, default 4).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVRELL_ASAN_DIR:-$root/build-asan}
jobs=${TOVRELL_JOBS:-4}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DTOVRELL_TESTS=ON -DTOVRELL_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build "$build" -j "$jobs"

# Every report fails the test that produced it; the child processes the tests start (the program
# itself) inherit these settings. Leak checking stays on: a leak is a fault here too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:strict_init_order=1}
# Leaks inside libraries we cannot mend are named, narrowly, in leaks.supp.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/leaks.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
exec ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
