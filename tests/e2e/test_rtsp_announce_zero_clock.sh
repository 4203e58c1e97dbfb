#!/usr/bin/env bash
# An RTSP publisher whose ANNOUNCE gives its H.264 track clock rate 0 (sent by hand: ffmpeg never
# writes one): SETUP and RECORD are refused with a status, the connection stays usable, and no
# stream goes live; ffmpeg then publishes the same path normally.
source "$(dirname "$0")/lib.sh"
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

timeout 20 /usr/bin/python3 "$(dirname "$0")/peers/rtsp_announce_zero.py" "$RTSP_PORT" >"$E2E_TMP/client.log" 2>&1 ||
  fail "hand-written publisher failed: $(cat "$E2E_TMP/client.log")"
cat "$E2E_TMP/client.log"
status() { sed -n "s/^$1 //p" "$E2E_TMP/client.log"; }
[ "$(status ANNOUNCE)" = 200 ] || fail "ANNOUNCE: $(status ANNOUNCE)"
setup="$(status SETUP)"; record="$(status RECORD)"
[[ "$setup" =~ ^[45][0-9][0-9]$ ]] || fail "SETUP of a track at clock rate 0 answered '$setup'"
[[ "$record" =~ ^4[0-9][0-9]$ ]] || fail "RECORD after the refused SETUP answered '$record'"
[ "$(status OPTIONS)" = 200 ] || fail "the connection did not stay usable: OPTIONS '$(status OPTIONS)'"
# Nothing went live under the path.
if timeout 5 ffprobe -v error -rw_timeout 2000000 "rtmp://127.0.0.1:${RTMP_PORT}/live/zero" >/dev/null 2>&1; then
  fail "a stream went live from the refused publisher"
fi

# The path is free for a publisher whose description is sound.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 15 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/zero" \
  >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/zero" 15 || fail "a sound publish after the refusal: $(cat "$E2E_TMP/publish.log")"
stop_server
echo "PASS: rtsp announce with clock rate 0"
