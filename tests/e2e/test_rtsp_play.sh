#!/usr/bin/env bash
# RTSP playback: a stream published over RTMP plays over RTSP with TCP-interleaved and UDP
# transport (ffprobe, ffmpeg captures, GStreamer's rtspsrc), UDP media binds RTP/RTCP port pairs
# on the listener's address only, and OPTIONS lists the methods.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
# At debug level the server logs how many receiver reports each UDP player sent.
sed -i 's/^global:$/global:\n  log_level: debug/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "RTMP stream not up"
url="rtsp://127.0.0.1:${RTSP_PORT}/live/test"

# The server's UDP sockets as "address port" lines.
server_udp() {
  ss -H -uanp 2>/dev/null | awk -v p="pid=${SERVER_PID}," 'index($0, p) { n = split($4, a, ":"); port = a[n]; sub(":" port "$", "", $4); print $4, port }' | sort
}
server_udp >"$E2E_TMP/udp.before"
# A UDP player: each track gets an RTP and RTCP port pair on the listener's address (127.0.0.1),
# the player's receiver reports are read there, and the pairs are gone once it has left.
timeout 20 ffmpeg -nostdin -v error -rtsp_transport udp -i "$url" -t 8 -map 0:v -c copy -f framecrc "$E2E_TMP/udp.crc" \
  2>"$E2E_TMP/udp.err" &
udp_player=$!
track "$udp_player"
# The sockets once the player has set up its two tracks (the first frames come in a burst, so
# the playback may be short).
for ((i = 0; i < 100; i++)); do
  server_udp >"$E2E_TMP/udp.during"
  [ "$(comm -13 "$E2E_TMP/udp.before" "$E2E_TMP/udp.during" | wc -l)" -ge 4 ] && break
  kill -0 "$udp_player" 2>/dev/null || break
  sleep 0.1
done
/usr/bin/python3 - "$E2E_TMP/udp.before" "$E2E_TMP/udp.during" >"$E2E_TMP/udp.check" 2>&1 <<'PY' ||
import sys
before = set(open(sys.argv[1]).read().split("\n"))
media = [l.split() for l in open(sys.argv[2]).read().split("\n") if l and l not in before]
ports = {int(p) for _, p in media}
problems = ["%s:%s is not on 127.0.0.1" % (h, p) for h, p in media if h != "127.0.0.1"]
rtp = sorted(p for p in ports if p % 2 == 0)
if len(rtp) != 2:
    problems.append("expected an RTP port for each of the two tracks, got %s" % sorted(ports))
problems += ["RTCP port %d of RTP port %d not bound" % (p + 1, p) for p in rtp if p + 1 not in ports]
problems += ["port %d outside an RTP/RTCP pair" % p for p in ports if p % 2 and p - 1 not in ports]
if problems:
    sys.exit("; ".join(problems) + " (new server sockets: %s)" % media)
PY
  fail "UDP media sockets: $(cat "$E2E_TMP/udp.check")"
wait_exit "$udp_player" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "UDP player failed ($EXIT_STATUS): $(head -5 "$E2E_TMP/udp.err")"
frames="$(grep -vc '^#' "$E2E_TMP/udp.crc" || true)"
[ "$frames" -ge 50 ] || fail "the UDP player got $frames video frames"
# This is the first UDP player of the server: the first count logged is its own.
reports() { grep -m1 "RTSP receiver reports for live/test:" "$E2E_TMP/server.log" || true; }
for ((i = 0; i < 50; i++)); do
  [ -n "$(reports)" ] && break
  sleep 0.1
done
reports | grep -qE "video=[1-9]" || fail "the UDP player's receiver reports were not read: $(reports)"
sleep 1
server_udp >"$E2E_TMP/udp.after"
cmp -s "$E2E_TMP/udp.before" "$E2E_TMP/udp.after" ||
  fail "UDP ports left bound after the player left: $(comm -13 "$E2E_TMP/udp.before" "$E2E_TMP/udp.after")"

for transport in tcp udp; do
  out="$(timeout 10 ffprobe -v error -rtsp_transport "$transport" -show_entries stream=codec_name -of csv=p=0 "$url" 2>"$E2E_TMP/probe.err")" ||
    fail "ffprobe over $transport failed: $(cat "$E2E_TMP/probe.err")"
  echo "$out" | grep -qx h264 || fail "no H.264 over $transport: $out"
  echo "$out" | grep -qx aac || fail "no AAC over $transport: $out"
done

timeout 15 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t 4 -f null - 2>"$E2E_TMP/capture.err" ||
  fail "capture failed: $(cat "$E2E_TMP/capture.err")"
[ ! -s "$E2E_TMP/capture.err" ] || fail "capture reported errors: $(head -5 "$E2E_TMP/capture.err")"

status=0
timeout 5 gst-launch-1.0 -q rtspsrc location="$url" protocols=tcp ! rtph264depay ! h264parse ! fakesink \
  >"$E2E_TMP/gst.log" 2>&1 || status=$?
# Still running after its time (124) is the good outcome: it played until stopped.
[ "$status" -eq 124 ] || fail "GStreamer ended early ($status): $(tail -5 "$E2E_TMP/gst.log")"

options="$(curl -s --max-time 5 -X OPTIONS "$url" -i)" || fail "curl OPTIONS failed"
echo "$options" | grep -q "^Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD" ||
  fail "no Public line: $options"

stop_server
echo "PASS"
