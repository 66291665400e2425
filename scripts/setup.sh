#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), then configures and builds incrementally.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVRELL_BUILD_DIR:-$root/build}

packages=(
  cmake ninja-build g++ pkg-config
  libboost-dev libboost-system-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libexpat1-dev
  zlib1g-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libtorrent-rasterbar-dev
  libavformat-dev libavcodec-dev libavutil-dev
)
if [ "${1:-}" = "--tests" ]; then
  # Real servers and clients the tests talk to on loopback or in network namespaces they make.
  packages+=(libgtest-dev libgmock-dev nginx-light openssh-server openssh-client
             python3 python3-websockets python3-jsonrpclib-pelix curl sqlite3 openssl mktorrent
             amule-utils amule-daemon
             transmission-daemon transmission-cli python3-libtorrent
             miniupnpd-nftables nftables iproute2 ffmpeg faketime)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [ "${1:-}" = "--tests" ]; then
  # The BitTorrent session asks for a 4 MiB UDP receive buffer for uTP, which the kernel caps at
  # net.core.rmem_max (208 KiB unless raised); the Transmission tests need it whole. Raised until
  # the next boot, never lowered.
  if [ "$(cat /proc/sys/net/core/rmem_max)" -lt 4194304 ]; then
    $sudo sysctl -q -w net.core.rmem_max=4194304 >&2 || echo "Cannot raise net.core.rmem_max" >&2
  fi
  # Reconfigure only when the tests are not configured yet.
  if ! grep -q "TOVRELL_TESTS:BOOL=ON" "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$root" -B "$build" -G Ninja -DTOVRELL_TESTS=ON >&2
  fi
  cmake --build "$build" >&2
else
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DTOVRELL_TESTS=OFF >&2
  cmake --build "$build" --target tovrell >&2
fi
