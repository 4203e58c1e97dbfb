#!/usr/bin/env bash
# The management API against a running server: identity, stream details and the newest keyframe
# of a live RTMP stream, then a pull proxy that brings an nginx-rtmp stream in under another path,
# played back over RTMP and HTTP-FLV, stopped, started again, and one that cannot connect.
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

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

width="$(curl -s "$API/stream/info/live%2Ftest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["videoTrack"]["width"])')"
[ "$width" = 640 ] || fail "stream info width: $width"

curl -sf -o "$E2E_TMP/k.264" "http://127.0.0.1:${HTTP_PORT}/annexb/live/test" || fail "annexb request failed"
out="$(timeout 10 ffprobe -v error -f h264 -show_entries stream=width,height -of csv=p=0 "$E2E_TMP/k.264")"
[ "$out" = "640,360" ] || fail "keyframe does not decode as 640x360: $out"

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
nginx -p "$E2E_TMP/nginx" -c "$E2E_TMP/nginx/nginx.conf" -g "error_log $E2E_TMP/nginx/logs/error.log;" \
  >"$E2E_TMP/nginx/out.log" 2>&1 &
track $!
sleep 0.5
publish_stream_bg "rtmp://127.0.0.1:${NGINX_PORT}/live/src" 60 "$E2E_TMP/publish-nginx.log"
wait_for_stream "rtmp://127.0.0.1:${NGINX_PORT}/live/src" || fail "nginx stream never became playable"

json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

reply="$(curl -s -w '\n%{http_code}' -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"p\",\"url\":\"rtmp://127.0.0.1:${NGINX_PORT}/live/src\",\"stream_path\":\"live/pulled\"}")"
[ "$(echo "$reply" | tail -1)" = 201 ] || fail "add: $reply"
[ "$(echo "$reply" | head -1 | json_get 'd["data"]["status"]')" = active ] || fail "add status: $reply"
id="$(echo "$reply" | head -1 | json_get 'd["data"]["id"]')"

probe() { timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of compact "$1" 2>&1; }
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream never became playable"
out="$(probe "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "pulled rtmp video: $out"
echo "$out" | grep -q "codec_name=aac" || fail "pulled rtmp audio: $out"
out="$(probe "http://127.0.0.1:${HTTP_PORT}/flv/live/pulled.flv")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "pulled http-flv video: $out"

code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$API/pull-proxy/update/$id" -d '{"name":"q"}')"
[ "$code" = 409 ] || fail "update of a running proxy gave $code"
[ "$(curl -s "$API/proxy/pull/list" | json_get 'd["data"][0]["status"]')" = 1 ] || fail "list status not 1"

[ "$(curl -s -X POST "$API/pull-proxy/stop/$id" | json_get 'd["data"]["status"]')" = stopped ] || fail "stop reply"
for ((i = 0; i < 50; i++)); do
  [ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] && break
  sleep 0.1
done
[ "$(curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]')" = False ] || fail "stream stayed after stop"

[ "$(curl -s -X POST "$API/pull-proxy/start/$id" | json_get 'd["data"]["status"]')" = active ] || fail "start reply"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream not back after start"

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

out="$(curl -s -X POST "$API/pull-proxy/delete/$id")"
[ "$(echo "$out" | json_get 'd["data"]["stopped"]')" = True ] || fail "delete: $out"
echo "ok"
