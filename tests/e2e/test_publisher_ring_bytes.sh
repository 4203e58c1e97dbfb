#!/usr/bin/env bash
# A publisher's ring holds its budget in bytes, not its slot count of frames of any size: one RTMP
# publisher of a key frame and then 300 P-frames of 6 MiB, nobody playing, grows the server's RSS
# by at most the video ring's 64 MiB plus 64 MB while it stays. A player joining it then gets no
# picture without its key frame (the group outgrew the budget), and an ffmpeg publisher and player
# of another stream publish and decode meanwhile.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
PY=/usr/bin/python3
RING_MB=64
SLACK_MB=64

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 1 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 "$E2E_TMP/key.h264" || fail "ffmpeg made no key frame"
sleep 1
before="$(rss_kb)"

"$PY" "$(dirname "$0")/rtmp_peer.py" publish-big 127.0.0.1 "$RTMP_PORT" live bigp "$E2E_TMP/key.h264" \
  $((6 * 1024 * 1024)) 300 25 >"$E2E_TMP/big.log" 2>&1 &
BIG_PID=$!
track "$BIG_PID"
peak="$before"
for ((i = 0; i < 1200; i++)); do
  r="$(rss_kb)"; (( r > peak )) && peak="$r"
  grep -q '^done' "$E2E_TMP/big.log" && break
  kill -0 "$BIG_PID" 2>/dev/null || fail "the publisher ended early: $(cat "$E2E_TMP/big.log")"
  sleep 0.05
done
grep -q '^done' "$E2E_TMP/big.log" || fail "300 frames of 6 MiB were not taken within 60 s: $(tail -n 3 "$E2E_TMP/big.log")"
sleep 1
r="$(rss_kb)"; (( r > peak )) && peak="$r"
echo "RSS before ${before} kB, peak over 300 frames of 6 MiB ${peak} kB, held after ${r} kB"
(( peak - before <= (RING_MB + SLACK_MB) * 1024 )) ||
  fail "RSS grew by $(( (peak - before) / 1024 )) MB, more than the ring's ${RING_MB} MiB and ${SLACK_MB} MB"

# A joiner of the stream gets its sequence header and no picture: its key frame is gone.
"$PY" "$(dirname "$0")/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live bigp 3 >"$E2E_TMP/join.log" 2>&1 || true
grep -q '^status NetStream.Play.Start' "$E2E_TMP/join.log" || fail "the joiner did not play: $(head -n 5 "$E2E_TMP/join.log")"
echo "the joiner's video messages: $(grep -cE '^msg 9 ' "$E2E_TMP/join.log" || true) (its sequence header only)"
if grep -E '^msg 9 ' "$E2E_TMP/join.log" | awk '{print $5}' | grep -qv '^17'; then
  fail "the joiner got a picture without its key frame: $(grep -E '^msg 9 ' "$E2E_TMP/join.log" | head -n 3)"
fi

# Another stream publishes and plays meanwhile, and decodes.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/other" 12
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/other" 10 || fail "the other stream did not start"
frames="$(timeout 20 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/other" -t 3 -map 0:v \
  -f framemd5 - 2>"$E2E_TMP/play.err" | grep -vc '^#' || true)"
(( frames >= 25 )) || fail "the other stream's player decoded $frames pictures: $(head -n 3 "$E2E_TMP/play.err")"
[ ! -s "$E2E_TMP/play.err" ] || fail "decode errors: $(head -n 3 "$E2E_TMP/play.err")"
kill -0 "$BIG_PID" 2>/dev/null || fail "the big publisher was closed while it held its stream"
stop_server
echo "PASS"
