#!/usr/bin/env bash
# Runs every benchmark binary and load script.
set -euo pipefail
build="${1:-build}"
# Load runs stay on this host: the server's public-address lookup has no service.
export OSTRIVEL_PUBLIC_IP_URLS="${OSTRIVEL_PUBLIC_IP_URLS-}"
for b in "$build"/bench/*; do
  [ -x "$b" ] && "$b"
done
for s in "$(dirname "$0")"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  bash "$s" "$build"
done
