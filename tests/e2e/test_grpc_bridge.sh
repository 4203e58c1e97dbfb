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

# Stopping a live task: the stream's own task.
id="$(get "$H/api/task/tree" | "$PY" -c '
import json, sys
def walk(n):
    if n["owner"] == "Stream": print(n["pointer"]); sys.exit(0)
    for c in n["children"]: walk(c)
walk(json.load(sys.stdin)["data"])')"
[ -n "$id" ] || fail "no Stream task in the tree"
[ "$(get -X POST "$H/api/task/stop/$id")" = '{"code":0,"message":"success"}' ] || fail "task stop of $id"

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
[ "$names" = "$sections" ] || fail "disabled plugins: $got (expected $sections)"
stop_server TERM
echo "PASS: grpc bridge"
