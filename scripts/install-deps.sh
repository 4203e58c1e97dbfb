#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libssl-dev libsrt-gnutls-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler python3-grpcio python3-protobuf xxd
  libopus-dev libavcodec-dev libavutil-dev libswresample-dev libavformat-dev
  libzstd-dev libbz2-dev zlib1g-dev libzip-dev libpugixml-dev libcli11-dev
  libre2-dev libcurl4-openssl-dev libcrypt-dev libicu-dev libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg curl zip unzip wrk nginx-light libnginx-mod-rtmp procps psmisc
  clang-14 libclang-rt-14-dev
  python3-websockets
  ffmpeg curl zip unzip wrk nginx-light libnginx-mod-rtmp procps psmisc python3-cryptography
  nodejs chromium
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-rtsp
  python3-gst-1.0 gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  chromium nodejs srt-tools fonts-noto-cjk
  sip-tester python3-yaml
  python3-bcrypt apache2-utils
  libnice-dev libsrtp2-dev libusrsctp-dev libglib2.0-dev python3-aiortc
  linux-perf iproute2
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev ngtcp2-client openssl
)
# npm ships with some nodejs builds; the Debian package only where it does not.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do
  # The server links libsrt's GnuTLS build (the one libavformat loads); the headers of the OpenSSL
  # flavour's development package, which conflicts with it, serve as well, so that one is not swapped.
  if [ "$p" = libsrt-gnutls-dev ] && installed libsrt-openssl-dev && installed libsrt1.5-gnutls; then continue; fi
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

# puppeteer-core drives Debian's chromium in the configuration-centre test (no browser download);
# it lives in the cache folder the test looks in.
npm_peers() {
  local dir="${XDG_CACHE_HOME:-$HOME/.cache}/ostrivel-e2e/puppeteer"
  [ -d "$dir/node_modules/puppeteer-core" ] && return 0
  command -v npm >/dev/null 2>&1 || return 0
  echo "install-deps: installing puppeteer-core into $dir"
  mkdir -p "$dir"
  (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --silent puppeteer-core@21)
}

if [ ${#missing[@]} -eq 0 ]; then
  npm_peers
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# nginx is only a benchmark and test peer: its package must not start the distribution's service.
# policy-rc.d (the Debian switch for maintainer scripts) refuses service starts during this install
# only, and only a file this script created is removed again; nothing already running is touched.
installs_nginx=false
for p in "${missing[@]}"; do case "$p" in nginx* | libnginx-mod-*) installs_nginx=true ;; esac; done
policy=/usr/sbin/policy-rc.d
own_policy=false
if $installs_nginx && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=true
fi
remove_policy() { if $own_policy; then $SUDO rm -f "$policy"; fi; }
trap remove_policy EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The package enables its unit for the next boot; undo just that, for the unit this install added.
if $installs_nginx && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable nginx >/dev/null 2>&1 || true
fi
npm_peers
