#!/usr/bin/env bash
# Metrics reports: two reports of one user give that user's figures once (30 fps average, one
# user, 564 upload), a bad body is refused and stores nothing, and with enable_auth the key is
# needed in X-API-Key.
source "$(dirname "$0")/lib.sh"
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/report"
body='{"user_id":"u1","room_id":"r1","sdk_version":"1.0","report_time":1,"metrics":[{"user_id":"u1","streams":[{"stream_id":"s1","direction":"send","video":{"timestamp":1,"frame_rate":30,"width":640,"height":360,"bitrate":500},"audio":{"timestamp":1,"sample_rate":48000,"channels":2,"bitrate":64}}]}]}'
for _ in 1 2; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d "$body" "$base/metrics")"
  [ "$code" = 200 ] || fail "report answered $code"
done
room="$(curl -s "$base/metrics/r1")"
/usr/bin/python3 - "$room" <<'PY' || fail "room figures: $room"
import json, sys
d = json.loads(sys.argv[1])["data"]
a = d["aggregate"]
assert a["avg_frame_rate"] == 30.0, a
assert a["online_users"] == 1, a
assert a["total_upload_bitrate"] == 564, a
assert a["total_download_bitrate"] == 0, a
assert d["user_count"] == 1 and d["users"][0]["user_id"] == "u1", d
PY
user="$(curl -s "$base/metrics/r1/u1")"
echo "$user" | grep -q '"stream_id":"s1"' || fail "user figures: $user"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/metrics/r1/nobody")" = 404 ] || fail "unknown user not 404"

bad="$(curl -s -w ' %{http_code}' -X POST -d '{"room_id":"r2"}' "$base/metrics")"
[ "$bad" = "Invalid metrics report format 400" ] || fail "bad body answered: $bad"
curl -s "$base/rooms" | grep -q '"r2"' && fail "a refused report created its room"
stop_server

# With the key required: 401 without it or with a wrong one, 200 with it.
write_config "$cfg"
cat >>"$cfg" <<'YAML'
report:
  enable_auth: true
  api_key: "k-123"
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/report"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/rooms")" = 401 ] || fail "no key: not 401"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-API-Key: nope' "$base/rooms")" = 401 ] || fail "wrong key: not 401"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-API-Key: k-123' -d "$body" "$base/metrics")" = 200 ] || fail "key refused"
curl -s -H 'X-API-Key: k-123' "$base/rooms" | grep -q '"r1"' || fail "report with the key not stored"
grep -q 'k-123' "$E2E_TMP/server.log" && fail "the key shows in the log"
echo "PASS"
