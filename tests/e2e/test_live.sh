#!/usr/bin/env bash
# Live shows: the /live HTTP API and live rooms over the room WebSocket with python3-websockets
# clients (gifts, likes, a PK battle, link mics, kicks), the host's RTMP stream, a robot pulling an
# nginx-rtmp stream into a room, uploads, the confined directory listing, the login guard, and the
# robots coming back after a restart.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_command curl curl
need_command nginx nginx-light
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || skip "libnginx-mod-rtmp is not installed"

live_section() {
  printf 'live:\n  max_audience: 1000\n  max_link_mic: 8\n  enable_gifts: true\n  enable_pk: true\n  enable_robots: true\n  pk_duration_secs: 300\n' >>"$1"
}
json_get() { "$PY" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

write_config "$E2E_TMP/config.yaml"
live_section "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
H="http://127.0.0.1:${HTTP_PORT}/live"

[ "$(curl -s "$H/stats")" = '{"total_rooms":4,"living_rooms":0}' ] || fail "stats: $(curl -s "$H/stats")"
out="$(curl -s -w ' %{http_code}' -X POST "$H/rooms" -d '{}')"
echo "$out" | grep -Eq '"id":"live_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}".* 201$' || fail "create room: $out"
for r in 100001 100002; do curl -sf -X POST "$H/rooms/$r/start" >/dev/null || fail "start $r"; done
[ "$(curl -s "$H/stats" | json_get 'd["living_rooms"]')" = 2 ] || fail "living rooms: $(curl -s "$H/stats")"

# The host's stream on the room's stream path.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/100001" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/100001" 15 || fail "host stream not playable"
dims="$(timeout 10 ffprobe -v quiet -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
  "rtmp://127.0.0.1:${RTMP_PORT}/live/100001")"
[ "$dims" = "h264,640,360" ] || fail "host stream: $dims"

timeout 120 "$PY" "$E2E_DIR/peers/live_client.py" "$HTTP_PORT" || fail "live room scenario"
grep -q "User viewer1 left room 100001" "$E2E_TMP/server.log" || fail "the host's kick did not remove the viewer"

# Link mic over curl: accept, reject and end answer 200; the same actions without an id answer 400.
lm_id() { curl -s -X POST "$H/rooms/100002/linkmic" -d "{\"user_id\":\"$1\"}" | json_get 'd["data"]["id"]'; }
la="$(lm_id lm_a)"
lb="$(lm_id lm_b)"
for step in "linkmic/$la/accept" "linkmic/$lb/reject" "linkmic/lm_a/end"; do
  code="$(curl -s -o "$E2E_TMP/lm" -w '%{http_code}' -X POST "$H/rooms/100002/$step")"
  [ "$code" = 200 ] || fail "link mic $step: $code $(cat "$E2E_TMP/lm")"
done
[ "$(curl -s "$H/rooms/100002/linkmic/$la" | json_get 'd["data"]["status"]')" = Ended ] || fail "link mic not ended"
for action in accept reject end; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$H/rooms/100002/linkmic/$action")"
  [ "$code" = 400 ] || fail "link mic $action without an id: $code"
done
curl -sf "$H/stats" >/dev/null || fail "the server is gone after the link-mic requests"
kill "$PUBLISH_PID" 2>/dev/null || true

# A robot pulls an nginx-rtmp stream into room 100003.
NGINX_PORT="$(free_port)"
mkdir -p "$E2E_TMP/nginx/logs"
cat >"$E2E_TMP/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $E2E_TMP/nginx/nginx.pid;
error_log $E2E_TMP/nginx/logs/error.log;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:${NGINX_PORT}; application live { live on; } } }
CONF
nginx -p "$E2E_TMP/nginx" -c "$E2E_TMP/nginx/nginx.conf" -g "error_log $E2E_TMP/nginx/logs/error.log;" \
  >"$E2E_TMP/nginx/out.log" 2>&1 &
track $!
sleep 0.5
publish_stream_bg "rtmp://127.0.0.1:${NGINX_PORT}/live/src" 60 "$E2E_TMP/publish-nginx.log"
wait_for_stream "rtmp://127.0.0.1:${NGINX_PORT}/live/src" 15 || fail "nginx stream never became playable"
robot() {
  curl -s -w ' %{http_code}' -X POST "$H/robots" -d "{\"room_id\":\"100003\",\"name\":\"$1\",\"remote_url\":\"rtmp://bot:s3cret@127.0.0.1:${NGINX_PORT}/live/src\",\"pull_on_start\":true,\"audio_enabled\":true,\"stop_on_idle\":false,\"proxy_type\":\"$2\"}"
}
# A source no puller serves makes no robot.
for u in 'gopher://127.0.0.1/x' 'file:/etc/passwd' 'live/src'; do
  out="$(curl -s -w ' %{http_code}' -X POST "$H/robots" -d "{\"room_id\":\"100003\",\"name\":\"bad\",\"remote_url\":\"$u\",\"pull_on_start\":true,\"audio_enabled\":true,\"stop_on_idle\":false}")"
  echo "$out" | grep -q ' 400$' || fail "robot with source $u: $out"
done
curl -s "$H/robots" | grep -q '"name":"bad"' && fail "a refused robot is listed"
out="$(robot feeder rtmp)"
echo "$out" | grep -q ' 201$' || fail "robot create: $out"
rid="$(echo "${out% *}" | json_get 'd["data"]["id"]')"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/100003" 20 || fail "robot stream not playable in room 100003"
robot_status() { curl -s "$H/robots/$1" | json_get 'd["data"]["status"]'; }
[ "$(robot_status "$rid")" = Running ] || fail "robot status: $(curl -s "$H/robots/$rid")"
curl -s "$H/robots" | grep -q 's3cret' && fail "robot password shown"
grep -q 's3cret' "$E2E_TMP/server.log" && fail "robot password logged"
curl -sf -X POST "$H/robots/$rid/stop" >/dev/null || fail "robot stop"
[ "$(robot_status "$rid")" = Stopped ] || fail "stopped robot status: $(robot_status "$rid")"
for _ in $(seq 1 30); do
  timeout 3 ffprobe -v quiet -show_entries stream=codec_name -of csv "rtmp://127.0.0.1:${RTMP_PORT}/live/100003" 2>/dev/null \
    | grep -q h264 || break
  sleep 0.3
done
timeout 3 ffprobe -v quiet -show_entries stream=codec_name -of csv "rtmp://127.0.0.1:${RTMP_PORT}/live/100003" 2>/dev/null \
  | grep -q h264 && fail "robot stream still playing after stop"
out="$(robot webrtc-feeder webrtc)"
wid="$(echo "${out% *}" | json_get 'd["data"]["id"]')"
[ "$(robot_status "$wid")" = Error ] || fail "webrtc robot status: $(robot_status "$wid")"

# Uploads: a stored image is served back; a file name that leads out of the folder writes nothing.
"$PY" -c 'import sys,zlib,struct
def chunk(t,d): return struct.pack(">I",len(d))+t+d+struct.pack(">I",zlib.crc32(t+d))
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n"+chunk(b"IHDR",struct.pack(">IIBBBBB",1,1,8,0,0,0,0))+chunk(b"IDAT",zlib.compress(b"\0\0"))+chunk(b"IEND",b""))' >"$E2E_TMP/p.png"
url="$(curl -s -F "file=@$E2E_TMP/p.png" "$H/upload" | json_get 'd["data"]["url"]')"
echo "$url" | grep -Eq '^/uploads/images/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png$' || fail "upload url: $url"
ctype="$(curl -s -o "$E2E_TMP/back.png" -w '%{content_type}' "http://127.0.0.1:${HTTP_PORT}${url}")"
[ "$ctype" = image/png ] && cmp -s "$E2E_TMP/p.png" "$E2E_TMP/back.png" || fail "served upload: $ctype"
before="$(ls "$E2E_TMP/uploads/images" | wc -l)"
# An extension the file route would not serve is left off: the file is stored under its bare id.
url="$(curl -s -F "file=@$E2E_TMP/p.png;filename=a.x/y" "$H/upload" | json_get 'd["data"]["url"]')" || fail "upload of a.x/y"
echo "$url" | grep -Eq '^/uploads/images/[0-9a-f-]{36}$' || fail "upload url of a.x/y: $url"
curl -s -o "$E2E_TMP/back2" "http://127.0.0.1:${HTTP_PORT}${url}" && cmp -s "$E2E_TMP/p.png" "$E2E_TMP/back2" || fail "a.x/y is not served"
[ "$(ls "$E2E_TMP/uploads/images" | wc -l)" = "$((before + 1))" ] && [ ! -e "$E2E_TMP/uploads/images/x" ] || fail "a.x/y wrote elsewhere"
mkdir -p "$E2E_TMP/recordings/day1"
for q in "path=/etc" "path=./recordings/../.." ; do
  out="$(curl -s "$H/robots/files?$q")"
  [ "$(echo "$out" | json_get 'len(d["data"]["directories"]) + len(d["data"]["files"])')" = 0 ] || fail "listing $q: $out"
done
[ "$(curl -s "$H/robots/files" | json_get 'd["data"]["directories"][0]["name"]')" = day1 ] || fail "recordings listing"
stop_server
# The robots are stored in the server database, the URL's password not in clear.
stored="$(sqlite3 "$E2E_TMP/test.db" "select value from live_documents where collection='live_robots' and doc_key='$rid'")"
echo "$stored" | grep -q '"room_id":"100003"' || fail "robot not stored: $stored"
sqlite3 "$E2E_TMP/test.db" "select value from live_documents" | grep -q 's3cret' && fail "robot password stored in clear"

# With the login on, acting needs it and the stream key is shown only with it.
write_config "$E2E_TMP/login.yaml"
live_section "$E2E_TMP/login.yaml"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: admin\n    password: "pw-live-1"/' "$E2E_TMP/login.yaml"
start_server "$E2E_TMP/login.yaml"
H="http://127.0.0.1:${HTTP_PORT}/live"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$H/rooms" -d '{}')" = 401 ] || fail "create without login"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$H/rooms/100001/start")" = 401 ] || fail "start without login"
[ "$(curl -s "$H/rooms/100001" | json_get 'd["data"]["stream_key"]')" = None ] || fail "stream key shown without login"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u admin:pw-live-1 -X POST "$H/rooms/100001/start")" = 200 ] || fail "start with login"
curl -s -u admin:pw-live-1 "$H/rooms/100001" | json_get 'd["data"]["stream_key"]' | grep -Eq '^100001_[0-9a-f]{16}$' \
  || fail "stream key not shown with login"
[ "$(curl -s "$H/stats" | json_get 'd["living_rooms"]')" = 1 ] || fail "the refused start changed a room"
# The robots' rows are configuration: the login when it is on.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$H/robots")" = 401 ] || fail "robots read without login"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$H/robots/$rid")" = 401 ] || fail "robot read without login"
robot_status() { curl -s -u admin:pw-live-1 "$H/robots/$1" | json_get 'd["data"]["status"]'; }
# After the restart both robots are back, stopped (no pull runs yet), and the first pulls its
# source again with the stored URL when started.
[ "$(curl -s -u admin:pw-live-1 "$H/robots" | json_get 'len(d["data"])')" = 2 ] || fail "robots after restart: $(curl -s -u admin:pw-live-1 "$H/robots")"
[ "$(robot_status "$rid")" = Stopped ] || fail "restored robot status: $(robot_status "$rid")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u admin:pw-live-1 -X POST "$H/robots/$rid/start")" = 200 ] \
  || fail "restored robot start"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/100003" 20 || fail "restored robot stream not playable"
[ "$(robot_status "$rid")" = Running ] || fail "restarted robot status: $(robot_status "$rid")"
grep -q 's3cret' "$E2E_TMP/server.log" && fail "robot password logged after restart"
stop_server
echo "PASS"
