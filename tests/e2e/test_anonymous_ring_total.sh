#!/usr/bin/env bash
# Anonymous publishers share one total of ring bytes, and at it the address holding the most gives
# way by its oldest frames. With the total lowered to 96 MiB for the test, three RTMP publishers of
# 6 MiB P-frames from three addresses (each alone could hold its ring's 64 MiB, 192 MiB together)
# grow the server's RSS by at most the total plus 64 MB; the give-way is logged once per address,
# and an ffmpeg publisher and player from another address publish and decode meanwhile.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
PY=/usr/bin/python3
TOTAL_MB=96
SLACK_MB=64
FRAMES=60

export OSTRIVEL_ANONYMOUS_RING_TOTAL_MB="$TOTAL_MB"
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 1 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 "$E2E_TMP/key.h264" || fail "ffmpeg made no key frame"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/other" 25
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/other" 10 || fail "the other stream did not start"
sleep 1
before="$(rss_kb)"

pids=()
for a in 11 12 13; do
  "$PY" "$(dirname "$0")/rtmp_peer.py" publish-big 127.0.0.1 "$RTMP_PORT" live "big$a" "$E2E_TMP/key.h264" \
    $((6 * 1024 * 1024)) "$FRAMES" 30 "127.0.0.$a" >"$E2E_TMP/big$a.log" 2>&1 &
  pids+=("$!")
  track "$!"
done
peak="$before"
for ((i = 0; i < 1200; i++)); do
  r="$(rss_kb)"; (( r > peak )) && peak="$r"
  n=0
  for a in 11 12 13; do grep -q '^done' "$E2E_TMP/big$a.log" && n=$((n + 1)); done
  (( n == 3 )) && break
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || fail "a big publisher ended early: $(cat "$E2E_TMP"/big*.log)"; done
  sleep 0.05
done
(( n == 3 )) || fail "the big publishers did not send their frames within 60 s"

# A player of the other stream decodes meanwhile, while the big publishers hold their streams.
frames="$(timeout 20 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/other" -t 3 -map 0:v \
  -f framemd5 - 2>"$E2E_TMP/play.err" | grep -vc '^#' || true)"
r="$(rss_kb)"; (( r > peak )) && peak="$r"
echo "RSS before ${before} kB, peak with three publishers of ${FRAMES} frames of 6 MiB ${peak} kB, after ${r} kB"
(( frames >= 25 )) || fail "the other stream's player decoded $frames pictures: $(head -n 3 "$E2E_TMP/play.err")"
[ ! -s "$E2E_TMP/play.err" ] || fail "decode errors: $(head -n 3 "$E2E_TMP/play.err")"
(( peak - before <= (TOTAL_MB + SLACK_MB) * 1024 )) ||
  fail "RSS grew by $(( (peak - before) / 1024 )) MB, more than the total's ${TOTAL_MB} MiB and ${SLACK_MB} MB"
lines="$(grep -c 'give way' "$E2E_TMP/server.log" || true)"
(( lines >= 1 && lines <= 4 )) || fail "the give-way was logged $lines times, not once per address"
for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || fail "a big publisher was closed while it held its stream"; done
stop_server
echo "PASS"
