#!/usr/bin/env bash
# Installs what is missing, builds, and runs tovrell with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
exec "${TOVRELL_BUILD_DIR:-$root/build}/tovrell" "$@"
