#!/usr/bin/env bash
# aiortc as a WHIP publisher, then as a WHEP viewer, each also sending 400,000 valid SRTP and
# SRTCP packets of made-up SSRCs (40,000 a second) through its own DTLS-SRTP session: the server
# keeps nothing for them (RSS grows by at most 40 MB), its CPU is back to what the media costs
# within 5 s of the flood's end, a second viewer that joins during the flood has its first
# picture within 1 s, and the flooding session ends with its client.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc
need_command ffmpeg ffmpeg

COUNT=400000 RATE=40000
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 110
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 15 || fail "RTMP stream not up"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
sessions() { curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/webrtc/stats" | "$PY" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
# Ticks the server spends in `secs` seconds.
ticks_over() {
  local a b
  a="$(cpu_ticks)"
  sleep "$1"
  b="$(cpu_ticks)"
  echo $((b - a))
}

# flood_phase <whip|whep> <url>
flood_phase() {
  local role="$1" url="$2" log="$E2E_TMP/flood-$1.log" peak rss0 base after before said i n viewer first
  before="$(sessions)"
  said="$(grep -c "which the session does not know, is dropped" "$E2E_TMP/server.log" || true)"
  timeout 70 "$PY" "$(dirname "$0")/webrtc_ssrc_flood.py" "$role" "$url" "$COUNT" "$RATE" 20 >"$log" 2>&1 &
  local flooder=$!
  track "$flooder"
  wait_for_log "$log" "CONNECTED" 20 || { cat "$log" >&2; fail "$role: aiortc did not connect"; }
  sleep 0.5
  rss0="$(rss_kb)"
  # What the media costs the server, over 2 s of the quiet before the flood.
  base="$(ticks_over 2)"
  wait_for_log "$log" "FLOOD_START" 5 || { cat "$log" >&2; fail "$role: the flood did not start"; }
  peak="$rss0"
  # A second viewer, 3 s into the flood.
  for ((i = 0; i < 6; i++)); do
    sleep 0.5
    n="$(rss_kb)"; [ "$n" -gt "$peak" ] && peak="$n"
  done
  timeout 30 "$PY" "$(dirname "$0")/webrtc_whep_client.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/src" \
    "$E2E_TMP/answer-$role.sdp" >"$E2E_TMP/viewer-$role.log" 2>&1 &
  viewer=$!
  track "$viewer"
  for ((i = 0; i < 60; i++)); do
    grep -q "^FLOOD_END" "$log" && break
    sleep 0.25
    n="$(rss_kb)"; [ "$n" -gt "$peak" ] && peak="$n"
  done
  grep -q "^FLOOD_END" "$log" || { cat "$log" >&2; fail "$role: the flood did not end"; }
  grep "^FLOOD_END" "$log"
  # Idle again within 5 s: the last 2 of those 5 s cost what the media did before.
  sleep 3
  after="$(ticks_over 2)"
  n="$(rss_kb)"; [ "$n" -gt "$peak" ] && peak="$n"
  wait_exit "$viewer" 30
  # The publisher's own media went on through the flood: its stream plays.
  if [ "$role" = whip ]; then
    timeout 10 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "rtmp://127.0.0.1:${RTMP_PORT}/live/flood" \
      >"$E2E_TMP/probe.out" 2>&1 || true
    grep -qx h264 "$E2E_TMP/probe.out" || fail "whip: the publisher's stream does not play: $(head -c 300 "$E2E_TMP/probe.out")"
  fi
  first="$(sed -n 's/^VIDEO .* first_frame_ms=\([0-9-]*\).*/\1/p' "$E2E_TMP/viewer-$role.log")"
  echo "$role: RSS ${rss0} kB before, ${peak} kB at the peak; CPU ${base} ticks/2 s before, ${after} after;" \
    "second viewer's first picture ${first} ms"
  [ $((peak - rss0)) -le 40960 ] || fail "$role: RSS grew by $((peak - rss0)) kB during the flood"
  [ "$after" -le $((base * 2 + 20)) ] || fail "$role: $after ticks in 2 s, 3 s after the flood (media alone: $base)"
  [ -n "$first" ] && [ "$first" -ge 0 ] || { cat "$E2E_TMP/viewer-$role.log" >&2; fail "$role: the second viewer got no picture"; }
  [ "$first" -lt 1000 ] || fail "$role: the second viewer's first picture took $first ms"
  [ "$(grep -c "which the session does not know, is dropped" "$E2E_TMP/server.log" || true)" -gt "$said" ] ||
    fail "$role: the drops were not said"
  # The session ends with its client.
  wait_for_log "$log" "CLOSED" 30 || { cat "$log" >&2; fail "$role: aiortc did not close"; }
  for ((i = 0; i < 20; i++)); do
    [ "$(sessions)" -le "$before" ] && break
    sleep 0.25
  done
  [ "$(sessions)" -le "$before" ] || fail "$role: the flooding session outlived its client by 5 s"
  wait_exit "$flooder" 10
}

flood_phase whip "http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/flood"
flood_phase whep "http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/src"
# One line per session and kind, the rest counted: not a line per packet.
lines="$(grep -c "which the session does not know, is dropped" "$E2E_TMP/server.log" || true)"
echo "drop lines in the log: $lines"
[ "$lines" -le 12 ] || fail "$lines lines about dropped SSRCs"
stop_server
echo "PASS: webrtc ssrc flood"
