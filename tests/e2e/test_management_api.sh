#!/usr/bin/env bash
# The management API against a running server: identity, stream details and the newest keyframe
# of a live RTMP stream, then a pull proxy that brings an nginx-rtmp stream in under another path,
# played back over RTMP and HTTP-FLV, stopped, started again, its state while nginx-rtmp is stopped
# and started again, and proxies that cannot connect.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"

out="$(curl -s "$API/")"
[ "$out" = '{"description":"High-performance streaming media server","name":"Ostrivel","version":"6.0.0"}' ] ||
  fail "identity reply: $out"
out="$(curl -s -w ' %{http_code}' "$API/no/such/path")"
[ "$out" = "API endpoint not found 404" ] || fail "unknown path: $out"

out="$(curl -s "$API/plugins" | python3 -c 'import json,sys; print([p["playAddr"] for p in json.load(sys.stdin)["plugins"] if p["name"]=="rtmp"][0][0])')"
[ "$out" = "rtmp://{hostName}:${RTMP_PORT}/{streamPath}" ] || fail "rtmp play template: $out"
out="$(curl -s "$API/plugins" | python3 -c 'import json,sys; print([p["playAddr"] for p in json.load(sys.stdin)["plugins"] if p["name"]=="srt"][0][0])')"
[ "$out" = "srt://{hostName}:${SRT_PORT}?streamid=subscribe:/{streamPath}" ] || fail "srt play template: $out"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

width="$(curl -s "$API/stream/info/live%2Ftest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["videoTrack"]["width"])')"
[ "$width" = 640 ] || fail "stream info width: $width"

curl -sf -o "$E2E_TMP/k.264" "http://127.0.0.1:${HTTP_PORT}/annexb/live/test" || fail "annexb request failed"
out="$(timeout 10 ffprobe -v error -f h264 -show_entries stream=width,height -of csv=p=0 "$E2E_TMP/k.264")"
[ "$out" = "640,360" ] || fail "keyframe does not decode as 640x360: $out"

# A player that goes away is ordinary churn: an INFO line, not an ERROR.
for ((n = 0; n < 3; n++)); do
  ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/test" -t 20 -f null - >/dev/null 2>&1 &
  player=$!
  track "$player"
  sleep 2
  kill -KILL "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
done
wait_for_log "$E2E_TMP/server.log" "Player left" 10 || fail "no INFO line for a player that left"
! grep -E " (error|ERROR) .*Player error" "$E2E_TMP/server.log" || fail "a player leaving was logged as an error"

# --- pull proxy from nginx-rtmp -----------------------------------------------------------------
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
start_nginx() {
  nginx -p "$E2E_TMP/nginx" -c "$E2E_TMP/nginx/nginx.conf" -g "error_log $E2E_TMP/nginx/logs/error.log;" \
    >"$E2E_TMP/nginx/out.log" 2>&1 &
  NGINX_PID=$!
  track "$NGINX_PID"
  sleep 0.5
  publish_stream_bg "rtmp://127.0.0.1:${NGINX_PORT}/live/src" 90 "$E2E_TMP/publish-nginx.log"
  NGINX_PUB=$BG_PID
  wait_for_stream "rtmp://127.0.0.1:${NGINX_PORT}/live/src" || fail "nginx stream never became playable"
}
start_nginx

json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# pull_field <id> <key>: a member of the pull proxy's list row.
pull_field() { curl -s "$API/proxy/pull/list" | json_get "[r['$2'] for r in d['data'] if r['ID']==$1][0]"; }
# wait_pull_status <id> <status> [tenths]: until the list row shows the status.
wait_pull_status() {
  local i
  for ((i = 0; i < ${3:-100}; i++)); do
    [ "$(pull_field "$1" status)" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

reply="$(curl -s -w '\n%{http_code}' -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"p\",\"url\":\"rtmp://127.0.0.1:${NGINX_PORT}/live/src\",\"stream_path\":\"live/pulled\"}")"
[ "$(echo "$reply" | tail -1)" = 201 ] || fail "add: $reply"
# Started, not yet publishing: connecting; active once the puller has published the stream.
[ "$(echo "$reply" | head -1 | json_get 'd["data"]["status"]')" = connecting ] || fail "add status: $reply"
id="$(echo "$reply" | head -1 | json_get 'd["data"]["id"]')"
wait_pull_status "$id" 1 || fail "proxy never became active: $(curl -s "$API/proxy/pull/list")"

probe() { timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of compact "$1" 2>&1; }
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream never became playable"
out="$(probe "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "pulled rtmp video: $out"
echo "$out" | grep -q "codec_name=aac" || fail "pulled rtmp audio: $out"
out="$(probe "http://127.0.0.1:${HTTP_PORT}/flv/live/pulled.flv")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "pulled http-flv video: $out"

code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$API/pull-proxy/update/$id" -d '{"name":"q"}')"
[ "$code" = 409 ] || fail "update of a running proxy gave $code"
[ "$(pull_field "$id" status)" = 1 ] || fail "list status not 1"

[ "$(curl -s -X POST "$API/pull-proxy/stop/$id" | json_get 'd["data"]["status"]')" = stopped ] || fail "stop reply"
for ((i = 0; i < 50; i++)); do
  [ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] && break
  sleep 0.1
done
[ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] || fail "stream stayed after stop"

[ "$(curl -s -X POST "$API/pull-proxy/start/$id" | json_get 'd["data"]["status"]')" = connecting ] || fail "start reply"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream not back after start"
wait_pull_status "$id" 1 || fail "restarted proxy not active"

# nginx-rtmp goes away: the proxy is reconnecting, with the reason, and never claims to be active;
# nginx back: the proxy's next attempt brings the stream back and it is active again.
kill -TERM "$NGINX_PUB" "$NGINX_PID" 2>/dev/null || true
wait_exit "$NGINX_PID" 10
wait_pull_status "$id" 5 100 || fail "proxy without a source shows $(pull_field "$id" status), not 5"
sleep 6  # past one reconnect attempt against the closed port
[ "$(pull_field "$id" status)" = 5 ] || fail "proxy to a closed port shows $(pull_field "$id" status)"
[ -n "$(pull_field "$id" lastError)" ] || fail "no last error while reconnecting"
for ((i = 0; i < 30; i++)); do
  [ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] && break
  sleep 0.2
done
[ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] || fail "stream listed without a source"
start_nginx
wait_pull_status "$id" 1 150 || fail "proxy not active after nginx came back: $(pull_field "$id" status)"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream not back after nginx came back"

# A closed port without reconnecting ends in the error state.
CLOSED="$(free_port)"
reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"dead\",\"url\":\"rtmp://127.0.0.1:${CLOSED}/live/x\",\"stream_path\":\"live/dead\",\"reconnect\":false}")"
dead="$(echo "$reply" | json_get 'd["data"]["id"]')"
st=""
for ((i = 0; i < 50; i++)); do
  st="$(curl -s "$API/proxy/pull/list" | json_get "[r['status'] for r in d['data'] if r['ID']==$dead][0]")"
  [ "$st" = 2 ] && break
  sleep 0.2
done
[ "$st" = 2 ] || fail "failed proxy shows status $st, not 2"
[ -n "$(pull_field "$dead" lastError)" ] || fail "failed proxy gives no reason"

# A closed port with reconnecting: reconnecting every interval, never active.
reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"retry\",\"url\":\"rtmp://127.0.0.1:${CLOSED}/live/x\",\"stream_path\":\"live/retry\",\"reconnect_interval\":1}")"
retry="$(echo "$reply" | json_get 'd["data"]["id"]')"
wait_pull_status "$retry" 5 50 || fail "retrying proxy shows $(pull_field "$retry" status), not 5"
for ((i = 0; i < 25; i++)); do
  st="$(pull_field "$retry" status)"
  [ "$st" = 1 ] && fail "a proxy to a closed port claims to be active"
  sleep 0.1
done

# URLs no puller serves are refused; a source that answers 404 ends its proxy in the error state
# with the reason, and is not asked again.
for u in 'gopher://127.0.0.1/x' 'file:/etc/passwd' 'live/src'; do
  code="$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X POST "$API/pull-proxy/add" \
    -d "{\"name\":\"bad\",\"url\":\"$u\",\"stream_path\":\"live/bad\"}")"
  [ "$code" = 400 ] || fail "a pull of $u was taken: $code $(cat "$E2E_TMP/r")"
done
curl -s "$API/proxy/pull/list" | grep -q '"name":"bad"' && fail "a refused pull is listed"
reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"gone\",\"url\":\"http://127.0.0.1:${HTTP_PORT}/no/such/stream.flv\",\"stream_path\":\"live/gone\",\"reconnect_interval\":1}")"
gone="$(echo "$reply" | json_get 'd["data"]["id"]')"
wait_pull_status "$gone" 2 100 || fail "a 404 source shows $(pull_field "$gone" status), not 2"
pull_field "$gone" lastError | grep -q 404 || fail "no reason for the 404 source: $(pull_field "$gone" lastError)"
sleep 3  # three reconnect intervals
[ "$(pull_field "$gone" status)" = 2 ] || fail "the 404 source was tried again: $(pull_field "$gone" status)"
[ "$(grep -c "GET /no/such/stream.flv" "$E2E_TMP/server.log")" -le 1 ] || fail "the 404 source was asked more than once"

out="$(curl -s -X POST "$API/pull-proxy/delete/$id")"
[ "$(echo "$out" | json_get 'd["data"]["stopped"]')" = True ] || fail "delete: $out"
echo "ok"
