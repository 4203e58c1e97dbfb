#!/usr/bin/env bash
# The management API's bridge to the gRPC service, with curl against the real server: task tree
# and task stop, wait list, recordings, disabled plugins, stream details, subscribers paging,
# stopping a stream, the fixed replies and the unmatched routes.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
export OSTRIVEL_PUBLIC_IP_URLS=""

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on 127.0.0.1:${GRPC_PORT}" 10 || fail "no gRPC listener"
H="http://127.0.0.1:${HTTP_PORT}"
get() { curl -s --max-time 15 "$@"; }

# The task tree: the envelope, eleven keys per node in byte order, the root and milliseconds.
get "$H/api/task/tree" >"$E2E_TMP/tree.json"
"$PY" - "$E2E_TMP/tree.json" "$HTTP_PORT" "$GRPC_PORT" <<'PYEOF' || fail "task tree: $(head -c 400 "$E2E_TMP/tree.json")"
import json, sys, time
raw = open(sys.argv[1]).read()
doc = json.loads(raw)
assert list(doc) == ["code", "data", "message"] and doc["code"] == 0 and doc["message"] == "success", list(doc)
root = doc["data"]
keys = ["blocked", "children", "description", "eventLoopRunning", "id", "level", "owner", "pointer", "startTime", "state", "type"]
assert list(root) == keys, list(root)
assert root["owner"] == "Server" and root["type"] == 2 and root["blocked"] is None
names = {c["owner"] for c in root["children"]}
for want in ("StreamManager", "HTTP:127.0.0.1:" + sys.argv[2], "gRPC:127.0.0.1:" + sys.argv[3]):
    assert want in names, (want, names)
start = root["children"][0]["startTime"]
assert abs(start / 1000 - time.time()) < 3600, start
assert raw.startswith('{"code":0,"data":{"blocked":null,"children":[')
PYEOF

[ "$(get -X POST "$H/api/task/stop/999999")" = '{"code":1,"message":"task not found"}' ] || fail "task stop of an unknown id"
[ "$(get "$H/api/stream/waitlist")" = '{"list":{}}' ] || fail "wait list"
[ "$(get "$H/api/record/list")" = '{"code":0,"data":[],"message":"success"}' ] || fail "record list"
[ "$(get -X POST "$H/api/stream/pull" -d '{"remoteURL":"rtmp://127.0.0.1:1/x"}')" = '{"code":0,"message":"not implemented"}' ] \
  || fail "stream pull"

# Unmatched routes go back to the management API's 404.
for route in "get /api/task/tree" "POST /api/stream/alias/list" "GET /api/stream/pull"; do
  set -- $route
  body="$(curl -s --max-time 10 -o - -w ' %{http_code}' -X "$1" "$H$2")"
  [ "$body" = "API endpoint not found 404" ] || fail "$route: $body"
done

# A stream: its record, the subscriber paging, a task stop and the stream stop.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
for ((i = 0; i < 100; i++)); do
  get -X POST "$H/api/stream/info/live%2Ftest" >"$E2E_TMP/info.json"
  grep -q '"width":640' "$E2E_TMP/info.json" && break
  sleep 0.2
done
"$PY" - "$E2E_TMP/info.json" <<'PYEOF' || fail "stream info: $(cat "$E2E_TMP/info.json")"
import json, sys, time
doc = json.load(open(sys.argv[1]))
d = doc["data"]
assert doc["code"] == 0 and d["path"] == "live/test", doc
assert abs(d["startTime"] - time.time()) < 600, d["startTime"]
assert d["speed"] == 1.0 and d["videoTrack"]["width"] == 640 and d["videoTrack"]["codec"] == "H264", d
assert d["audioTrack"]["codec"] == "AAC", d
PYEOF
grep -q '"speed":1.0,' "$E2E_TMP/info.json" || fail "speed is not written as 1.0"
get -X PUT "$H/api/subscribers/live/test?pageSize=5" | grep -q '"pageSize":10' || fail "subscribers paging"

# fps is frames per second over the polling window, whichever door and however the polls are spaced.
for door in "GET $H/api/stream/info/live%2Ftest" "POST $H/api/stream/info/live%2Ftest"; do
  set -- $door
  fps=""
  for gap in 0.5 1.5 0.7 1; do
    sleep "$gap"
    fps="$(get -X "$1" "$2" | "$PY" -c '
import json, sys
d = json.load(sys.stdin)
d = d.get("data", d)
print(d["videoTrack"]["fps"])')"
  done
  [ "$fps" -ge 22 ] && [ "$fps" -le 28 ] || fail "$1 stream info: fps $fps on a 25 fps stream"
done

# task_id <owner> [stream_path]: the pointer of the first task with that name (and stream).
task_id() {
  get "$H/api/task/tree" | "$PY" -c '
import json, sys
owner, path = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
def desc(n):
    d = n.get("description") or {}
    return d if isinstance(d, dict) else {e["key"]: e["value"] for e in d}
def walk(n):
    if n["owner"] == owner and (path is None or desc(n).get("stream_path") == path):
        print(n["pointer"]); sys.exit(0)
    for c in n["children"]: walk(c)
walk(json.load(sys.stdin)["data"])' "$@"
}
subscribers() { get "$H/api/subscribers/live/test" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["total"])'; }

# Stopping a Subscriber task ends the player (HTTP-FLV, then RTMP): ffmpeg's input ends and the
# subscriber is gone.
for url in "$H/flv/live/test.flv" "rtmp://127.0.0.1:${RTMP_PORT}/live/test"; do
  timeout 60 ffmpeg -nostdin -v error -i "$url" -f null - >"$E2E_TMP/player.log" 2>&1 &
  PLAYER=$!
  track "$PLAYER"
  sid=""
  for ((i = 0; i < 100; i++)); do
    sid="$(task_id Subscriber live/test)"
    [ -n "$sid" ] && break
    sleep 0.1
  done
  [ -n "$sid" ] || fail "no Subscriber task for the player of $url"
  [ "$(subscribers)" = 1 ] || fail "the player of $url is not among the subscribers"
  [ "$(get -X POST "$H/api/task/stop/$sid")" = '{"code":0,"message":"success"}' ] || fail "task stop of $sid"
  wait_exit "$PLAYER" 10
  [ "$EXIT_STATUS" != 124 ] || fail "the player of $url still plays after its task was stopped"
  for ((i = 0; i < 50; i++)); do [ "$(subscribers)" = 0 ] && break; sleep 0.1; done
  [ "$(subscribers)" = 0 ] || fail "the stopped player of $url is still listed"
done
get -X POST "$H/api/stream/info/live%2Ftest" | grep -q '"code":0' || fail "the stream ended with its player"

# A pulled stream: stopping its Stream task unpublishes it and stops the pull proxy, which does
# not bring it back; StopPublish of a proxy's stream does the same.
API="$H/api"
json_get() { "$PY" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
proxy_status() { get "$API/proxy/pull/list" | json_get "[r['status'] for r in d['data'] if r['ID']==$1][0]"; }
listed() { get "$API/streams" | json_get '"live/pulled" in d["streams"]'; }
pid_="$(get -X POST "$API/pull-proxy/add" -d "{\"name\":\"self\",\"url\":\"rtmp://127.0.0.1:${RTMP_PORT}/live/test\",\"stream_path\":\"live/pulled\"}" |
  json_get 'd["data"]["id"]')"
for how in task stop; do
  for ((i = 0; i < 100; i++)); do [ "$(proxy_status "$pid_")" = 1 ] && break; sleep 0.2; done
  [ "$(proxy_status "$pid_")" = 1 ] || fail "proxy not active before the $how"
  if [ "$how" = task ]; then
    tid="$(task_id Stream live/pulled)"
    [ -n "$tid" ] || fail "no Stream task for live/pulled"
    [ "$(get -X POST "$H/api/task/stop/$tid")" = '{"code":0,"message":"success"}' ] || fail "task stop of $tid"
  else
    [ "$(get -X POST "$H/api/stream/stop/live%2Fpulled")" = '{"code":0,"message":"success"}' ] || fail "stream stop"
  fi
  sleep 7  # longer than the proxy's reconnect interval
  [ "$(listed)" = False ] || fail "live/pulled is back after the $how"
  [ "$(proxy_status "$pid_")" = 0 ] || fail "proxy shows $(proxy_status "$pid_") after the $how"
  get -X POST "$API/pull-proxy/start/$pid_" >/dev/null
done
get -X POST "$API/pull-proxy/delete/$pid_" >/dev/null

# Routes under /api/config that belong to the /api handler reach it: the file replacement and the
# bridge's configuration reads and change.
cp "$E2E_TMP/config.yaml" "$E2E_TMP/config.before"
content="$(cat "$E2E_TMP/config.yaml"; printf '\n# replaced over the management API\n')"
out="$(get -X POST "$API/config/file" -d "$("$PY" -c 'import json,sys; print(json.dumps({"content": sys.argv[1], "reload": False}))' "$content")")"
echo "$out" | grep -q '"config_path"' || fail "config file: $out"
[ "$(tail -n 1 "$E2E_TMP/config.yaml")" = "# replaced over the management API" ] || fail "config file not replaced"
ls "$E2E_TMP"/config.yaml.bak.* >/dev/null 2>&1 || fail "no backup of the config file"
for route in "GET /api/config/get/rtmp" "GET /api/config/formily/rtmp" "POST /api/config/modify"; do
  set -- $route
  out="$(curl -s --max-time 10 -X "$1" "$H$2" -d '{"name":"rtmp","yaml":"enable: true"}')"
  # The bridge answers in the gRPC envelope; the /api/config handler would answer with its own.
  echo "$out" | "$PY" -c 'import json,sys; d=json.load(sys.stdin); assert d["code"] == 0 and "message" in d, d' ||
    fail "$route did not reach the bridge: $out"
done

# Stopping the Stream task of a pushed stream ends it: the stream is gone and its publisher too.
pub=$PUBLISH_PID
tid="$(task_id Stream live/test)"
[ -n "$tid" ] || fail "no Stream task for live/test"
[ "$(get -X POST "$H/api/task/restart/$tid")" = '{"code":0,"message":"success"}' ] || fail "task restart of $tid"
get -X POST "$H/api/stream/info/live%2Ftest" | grep -q '"code":404' || fail "the stream is still there after its task stop"
wait_exit "$pub" 15
[ "$EXIT_STATUS" != 124 ] || fail "the publisher still sends after its stream's task was stopped"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
for ((i = 0; i < 100; i++)); do
  get -X POST "$H/api/stream/info/live%2Ftest" | grep -q '"code":0' && break
  sleep 0.2
done
[ "$(get -X POST "$H/api/stream/stop/live%2Ftest")" = '{"code":0,"message":"success"}' ] || fail "stream stop"
get -X POST "$H/api/stream/info/live%2Ftest" | grep -q '"code":404' || fail "the stream is still there"
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"

# A plugin that the configuration disables is listed; with the management login on, only to
# a caller that gives it.
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
sed -i 's/^  enable: true$/  enable: false/' "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: "admin"\n    password: "s3cret"/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on" 10 || fail "no gRPC listener"
code="$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:${HTTP_PORT}/api/plugins/disabled")"
[ "$code" = 401 ] || fail "no login: $code"
got="$(get -u admin:s3cret "http://127.0.0.1:${HTTP_PORT}/api/plugins/disabled")"
# The plugin sections switched off above.
sections="$(awk '/^[a-z0-9_]+:$/ { sec = substr($0, 1, length($0) - 1) } /^  enable: false$/ { print sec }' \
  "$E2E_TMP/config.yaml" | sort | tr '\n' ' ')"
names="$(printf '%s' "$got" | $PY -c '
import json, sys
d = json.load(sys.stdin)
assert d["code"] == 0 and d["message"] == "success", d
assert all(e["playAddr"] == [] and e["pushAddr"] == [] for e in d["data"]), d
print(" ".join(sorted(e["name"] for e in d["data"])) + " ")')" || fail "disabled plugins: $got"
# Besides those, the plugins that are off by their own section's default (devices and tools an
# operator turns on), as "Enabled plugins" and the routes say too.
for name in $sections; do
  case " $names " in *" $name "*) ;; *) fail "disabled plugins: $got (expected $sections among them)" ;; esac
done
for name in $names; do
  case " $sections alsa homekit transcode v4l2 " in *" $name "*) ;; *) fail "disabled plugins: $got ($name is on)" ;; esac
done
stop_server TERM
echo "PASS: grpc bridge"
