#!/usr/bin/env bash
# The test plugin's shell: enabled, it registers the sixteen catalogue cases, which the server's
# /test/sse/cases stream lists (filtered by status); `enable: false` keeps it from running. Its
# acting routes start nothing on a body they cannot read or on names that are no cases, and a
# stress stream stopped by its job id leaves the stress counts.
source "$(dirname "$0")/lib.sh"
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<'YAML'
test:
  enable: false
YAML
start_server "$cfg"
grep -q "Test plugin initialized" "$E2E_TMP/server.log" && fail "the test plugin ran although switched off"
stop_server

write_config "$cfg"
cat >>"$cfg" <<'YAML'
test:
  enable: true
YAML
start_server "$cfg"
wait_for_log "$E2E_TMP/server.log" "Test plugin initialized: ffmpeg=ffmpeg, stream_prefix=test, cases=16" 5 \
  || fail "no initialisation line with the sixteen cases: $(grep -a 'Test plugin' "$E2E_TMP/server.log")"
# The first listing the event stream sends.
sse() {
  local out
  out="$(curl -s -N --max-time 3 -H 'Accept: text/event-stream' "http://127.0.0.1:${HTTP_PORT}/test/sse/cases$1" || true)"
  awk '/^data: /{ sub(/^data: /, ""); print; exit }' <<<"$out"
}
all="$(sse '')"
/usr/bin/python3 - "$all" <<'PY' || fail "case listing: $all"
import json, sys
cases = json.loads(sys.argv[1])
names = [c["name"] for c in cases]
assert len(cases) == 16, names
assert names == sorted(names), names
assert all(c["status"] == "init" and "startTime" not in c for c in cases)
web = next(c for c in cases if c["name"] == "webrtc")
assert web["videoOnly"] is True and [t["action"] for t in web["tasks"]] == ["push", "read", "snapshot"], web
PY
[ "$(sse '?status=running')" = "[]" ] || fail "status filter"

# A body that cannot be read or names that are no cases start nothing.
T="http://127.0.0.1:${HTTP_PORT}/test"
count() { curl -s "$T/api/stress/count" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["pullCount"])'; }
[ "$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X POST "$T/api/stress/pull/rtmp/1" -d 'not json')" = 400 ] \
  || fail "unreadable stress body: $(cat "$E2E_TMP/r")"
[ "$(count)" = 0 ] || fail "an unreadable stress body started a stream"
[ "$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X POST "$T/api/cases/execute" -d '{"names":["no-such-case"]}')" = 400 ] \
  || fail "unknown case names: $(cat "$E2E_TMP/r")"
grep -q "Test cases started" "$E2E_TMP/r" && fail "unknown case names reported as started"
sleep 0.5
grep -q "no-such-case" "$E2E_TMP/server.log" && fail "a run of an unknown case began"
grep -q "puller stress/0" "$E2E_TMP/server.log" && fail "a puller started for a refused body"
# A stress stream stopped by its job id leaves the counts, and the test grows from nothing again.
closed="$(free_port)"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$T/api/stress/pull/rtmp/1" \
  -d "{\"remoteURL\":\"rtmp://127.0.0.1:${closed}/live/src\"}")" = 200 ] || fail "stress pull start"
[ "$(count)" = 1 ] || fail "stress count after start: $(count)"
job="$(curl -s "$T/" | /usr/bin/python3 -c 'import json,sys; print([j["id"] for j in json.load(sys.stdin)["jobs"] if j["stream_path"]=="stress/0"][0])')"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$T/stop" -d "{\"id\":$job}")" = 200 ] || fail "stop of stress job $job"
[ "$(count)" = 0 ] || fail "stress count after stopping its job: $(count)"
curl -s "$T/stress" | grep -q stress_pull && fail "the stress test stayed listed"
curl -s -X POST "$T/api/stress/pull/rtmp/1" -d "{\"remoteURL\":\"rtmp://127.0.0.1:${closed}/live/src\"}" >/dev/null
[ "$(count)" = 1 ] || fail "stress test did not grow again: $(count)"
curl -s "$T/" | grep -q '"stream_path":"stress/0"' || fail "no stress/0 after growing again"
curl -s -X POST "$T/api/stress/stop/pull" >/dev/null
stop_server
grep -q "Test plugin stopped" "$E2E_TMP/server.log" || fail "no stop line"
echo "PASS"
