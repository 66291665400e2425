#!/usr/bin/env bash
# Installs what is missing, builds with the tests, and runs the whole suite.
# Extra arguments go to ctest (for example: -L http).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --tests
cd "${TOVRELL_BUILD_DIR:-$root/build}"
# Many tests wait on peers and servers rather than the CPU, so run more at once than there are cores.
jobs=$(( $(nproc) < 6 ? 6 : $(nproc) ))
exec ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
