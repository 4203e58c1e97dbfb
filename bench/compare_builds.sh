#!/usr/bin/env bash
# Delivery cost of two builds in one run, on the same machine load: the RTMP and HTTP-FLV fan-out
# (bench/rtmp_fanout.sh, nginx-rtmp left out) and the WHEP fan-out (bench/webrtc_whep_fanout.sh),
# the two builds alternately, back to back, ROUNDS times. Each build directory needs bin/ostrivel
# and bench-tools/ (a copy of another build's binary beside this build's bench-tools will do).
#   bench/compare_builds.sh <build-a> <build-b>
# COMPARE_ROUNDS (2), COMPARE_PLAYERS (1000, RTMP and HTTP-FLV), COMPARE_VIEWERS (500, WHEP),
# COMPARE_WHEP=0 leaves the WHEP fan-out out.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
a="$1"; b="$2"
rounds="${COMPARE_ROUNDS:-2}"; players="${COMPARE_PLAYERS:-1000}"; viewers="${COMPARE_VIEWERS:-500}"
for ((r = 1; r <= rounds; r++)); do
  for build in "$a" "$b"; do
    echo "== round $r: $build: RTMP and HTTP-FLV, $players players"
    FANOUT_NGINX=0 FANOUT_FLV="$players" bash "$here/rtmp_fanout.sh" "$build" "$players" 2>&1 |
      grep -E '^(ostrivel|ours-flv) +players=|load average'
  done
  [ "${COMPARE_WHEP:-1}" = 0 ] && continue
  for build in "$a" "$b"; do
    echo "== round $r: $build: WHEP, $viewers viewers"
    bash "$here/webrtc_whep_fanout.sh" "$build" "$viewers" 2>&1 | tail -n 12
  done
done
