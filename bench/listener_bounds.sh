#!/usr/bin/env bash
# The listener-bounds table at the large counts: the rows of tests/e2e/listener_bounds.py, one
# after the other against one server (10,000 idle room upgrades, 19,950 silent RTSP connections,
# 3,000 refused SRT callers, 10,000 WebTransport handshakes, 10,000 new GB28181 ids from one
# address, ...), each with its RSS before, at the peak and 30 s after, and the idle bounds the
# end-to-end test cannot wait for (SIP over TCP's 300 s); then the per-address share and two doors
# at the issue's counts (tests/e2e/test_connection_share.sh). Loopback only.
#   bench/listener_bounds.sh [build-dir] [rows...]   (default: every row)
# BOUNDS_AFTER (30) seconds after each row for its memory figure.
set -uo pipefail
build="${1:-build}"; shift || true
here="$(cd "$(dirname "$0")" && pwd)"
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=($(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import listener_bounds as b; print(" ".join(r.name for r in b.ROWS))' "$here/../tests/e2e"))
ulimit -n 65536 2>/dev/null || true
status=0
for row in "${rows[@]}"; do
  echo "== $row"
  OSTRIVEL_BIN="$(realpath "$build/bin/ostrivel")" BOUNDS_SCALE=bench BOUNDS_BUDGET=400 BOUNDS_TIMEOUT=900 BOUNDS_FDS=65536 \
    bash "$here/../tests/e2e/test_listener_bounds.sh" "$row" 2>&1 | grep -v '^PASS$' || status=1
done
# One address against the RTMP and RTSP shares at the issue's counts (10,100 silent RTMP
# connections, 2,000 silent RTSP recorders) while ffmpeg plays from another, and RTMP and RTSP
# flooded together to just below their caps under the whole hard descriptor limit.
if [ "${BOUNDS_SHARE:-1}" = 1 ]; then  # BOUNDS_SHARE=0 leaves it out
  echo "== connection share"
  OSTRIVEL_BIN="$(realpath "$build/bin/ostrivel")" SHARE_FDS="$(ulimit -Hn)" SHARE_COUNT=10100 SHARE_RECORDERS=2000 \
    SHARE_TIMEOUT=300 bash "$here/../tests/e2e/test_connection_share.sh" 2>&1 | grep -v '^PASS$' || status=1
fi
exit "$status"
