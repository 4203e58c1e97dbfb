#!/usr/bin/env bash
# The test plugin's shell: enabled, it registers the sixteen catalogue cases, which the server's
# /test/sse/cases stream lists (filtered by status); `enable: false` keeps it from running.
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
stop_server
grep -q "Test plugin stopped" "$E2E_TMP/server.log" || fail "no stop line"
echo "PASS"
