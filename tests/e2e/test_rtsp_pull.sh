#!/usr/bin/env bash
# Camera pull: a GStreamer RTSP server stands in for a camera (Basic and Digest logins). Pull
# proxies added through the management API, with the credentials in their options, bring it
# into local streams that ffprobe plays over RTMP and HTTP-FLV; a wrong password fails clearly
# and publishes nothing. A server that accepts and never answers times the pull out.
source "$(dirname "$0")/lib.sh"

if ! /usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null; then
  echo "SKIP: GStreamer RTSP server bindings (python3-gst-1.0, gir1.2-gst-rtsp-server-1.0) missing"
  exit 77
fi

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"
json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

basic_port="$(free_port)"
digest_port="$(free_port)"
/usr/bin/python3 "$(dirname "$0")/peers/rtsp_camera.py" "$basic_port" "$digest_port" cam 'pa"ss word' >"$E2E_TMP/camera.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/camera.log" "camera ready" 10 || fail "camera did not start: $(cat "$E2E_TMP/camera.log")"
# The camera builds its encoder on the first play; a first look keeps that out of the pull's time.
timeout 20 ffprobe -v error "rtsp://cam:pa%22ss%20word@127.0.0.1:${basic_port}/cam" >/dev/null 2>&1 || true

# The silent server: accepts, reads nothing, answers nothing.
silent_port="$(free_port)"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
print("silent ready", flush=True)
held = []
end = time.time() + 120
s.settimeout(1)
while time.time() < end:
    try: held.append(s.accept()[0])
    except socket.timeout: pass
' "$silent_port" >"$E2E_TMP/silent.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/silent.log" "silent ready" 10 || fail "silent server did not start"

add() {
  curl -s -X POST "$API/pull-proxy/add" -d "$1" | json_get 'd["data"]["id"]' 2>/dev/null || true
}
pass_json='pa\"ss word'
for kind in basic digest; do
  port="$basic_port"; [ "$kind" = digest ] && port="$digest_port"
  id="$(add "{\"name\":\"$kind\",\"url\":\"rtsp://127.0.0.1:${port}/cam\",\"stream_path\":\"live/$kind\",\"options\":{\"username\":\"cam\",\"password\":\"$pass_json\"}}")"
  [ -n "$id" ] || fail "pull proxy $kind not added"
done
silent_id="$(add "{\"name\":\"silent\",\"url\":\"rtsp://127.0.0.1:${silent_port}/cam\",\"stream_path\":\"live/silent\",\"options\":{\"timeout_ms\":1500}}")"
default_id="$(add "{\"name\":\"silent-default\",\"url\":\"rtsp://127.0.0.1:${silent_port}/cam2\",\"stream_path\":\"live/silent2\"}")"
wrong_id="$(add "{\"name\":\"wrong\",\"url\":\"rtsp://127.0.0.1:${digest_port}/cam\",\"stream_path\":\"live/wrong\",\"options\":{\"username\":\"cam\",\"password\":\"wrong\"}}")"
[ -n "$silent_id" ] && [ -n "$default_id" ] && [ -n "$wrong_id" ] || fail "pull proxies not added"

for kind in basic digest; do
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$kind" 25 || fail "pulled $kind camera not playable"
  for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/$kind" "http://127.0.0.1:${HTTP_PORT}/flv/live/$kind.flv"; do
    out="$(timeout 10 ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$url" 2>&1)" || fail "ffprobe $url: $out"
    echo "$out" | grep -q "^h264,320" || fail "pulled camera not H.264 320 wide at $url: $out"
    echo "$out" | grep -q "^aac" || fail "pulled camera without AAC at $url: $out"
  done
done

wait_for_log "$E2E_TMP/server.log" "(id=$wrong_id) ended: plugin error: RTSP puller error: Authentication failed" 20 ||
  wait_for_log "$E2E_TMP/server.log" "RTSP puller error: Authentication failed" 5 || fail "wrong password not refused clearly"
# The 1.5 s of the options, and the 10 s default, bound the wait for the first reply.
wait_for_log "$E2E_TMP/server.log" "Timeout: no reply to OPTIONS from the server within 1500 ms" 10 ||
  fail "silent server: no time-out from the options"
wait_for_log "$E2E_TMP/server.log" "Timeout: no reply to OPTIONS from the server within 10000 ms" 20 ||
  fail "silent server: no time-out by default"
wait_for_log "$E2E_TMP/server.log" "Pull proxy 'silent' (id=$silent_id) reconnecting in" 10 || fail "silent pull does not reconnect"
streams="$(curl -s "$API/streams")"
echo "$streams" | json_get '[p for p in ("live/wrong", "live/silent", "live/silent2") if p in d["streams"]]' | grep -q '^\[\]$' ||
  fail "failed pulls left streams: $streams"
grep -q 'pa"ss\|pa\\"ss' "$E2E_TMP/server.log" && fail "password appears in the log"

stop_server
echo "PASS"
