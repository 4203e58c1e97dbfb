#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libssl-dev libsrt-openssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libopus-dev libavcodec-dev libavutil-dev libswresample-dev libavformat-dev
  libzstd-dev libbz2-dev zlib1g-dev libzip-dev libpugixml-dev libcli11-dev
  libre2-dev libcurl4-openssl-dev libcrypt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg curl zip unzip wrk nginx-light libnginx-mod-rtmp procps psmisc
  libnice-dev libsrtp2-dev libusrsctp-dev libglib2.0-dev python3-aiortc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# nginx is only a benchmark/test peer; never leave the distribution's service running.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$SUDO pkill -x nginx >/dev/null 2>&1 || true
