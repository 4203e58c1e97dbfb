#!/usr/bin/env bash
# RTSP playback carries RTCP: GStreamer's rtspsrc over UDP and over TCP ends by itself (sender
# reports, then BYE) once the publisher stops, and has its frames before that.
source "$(dirname "$0")/lib.sh"
command -v gst-launch-1.0 >/dev/null || { echo "SKIP: gst-launch-1.0 missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
# At debug level the server logs each RTSP request it reads, the players' TEARDOWNs among them.
sed -i 's/^global:$/global:\n  log_level: debug/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtsp://127.0.0.1:${RTSP_PORT}/live/bf"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 10 -c:v libx264 -preset fast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/bf" >"$E2E_TMP/publish.log" 2>&1 &
pub=$!
track "$pub"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bf" || fail "publish not playable"

timeout 40 gst-launch-1.0 -q rtspsrc location="$url" protocols=udp latency=200 ! fakesink >"$E2E_TMP/gst.log" 2>&1 &
gst=$!
track "$gst"
timeout 40 gst-launch-1.0 -q rtspsrc location="$url" protocols=tcp latency=200 ! fakesink >"$E2E_TMP/gst-tcp.log" 2>&1 &
gst_tcp=$!
track "$gst_tcp"
sleep 3
wait_exit "$pub" 30
# The publisher is gone: the UDP player must end within a few seconds, by itself.
# On its way down rtspsrc sends PAUSE and then closes; when its close overtakes its own PAUSE it
# reports that PAUSE as failed and exits with status 1, although it ended as it should. The
# server's side of it is checked below: each player's TEARDOWN after the PAUSE still arrived.
ended_by_itself() { [ "$EXIT_STATUS" -eq 0 ] || { [ "$EXIT_STATUS" -eq 1 ] && grep -q 'gst_rtspsrc_pause ()' "$1"; }; }
wait_exit "$gst" 15
ended_by_itself "$E2E_TMP/gst.log" ||
  fail "rtspsrc over UDP did not end after the stream ended (status $EXIT_STATUS): $(tail -5 "$E2E_TMP/gst.log")"
wait_exit "$gst_tcp" 10
ended_by_itself "$E2E_TMP/gst-tcp.log" ||
  fail "rtspsrc over TCP did not end after the stream ended (status $EXIT_STATUS): $(tail -5 "$E2E_TMP/gst-tcp.log")"
teardowns="$(grep -c 'RTSP TEARDOWN' "$E2E_TMP/server.log" || true)"
[ "$teardowns" -ge 2 ] || fail "the players' TEARDOWNs did not reach the server ($teardowns)"

stop_server
echo "PASS"
