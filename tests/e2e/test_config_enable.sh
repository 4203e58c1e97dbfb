#!/usr/bin/env bash
# Whether a plugin runs is decided by the start (the file's `enable`, <NAME>_ENABLE): login on,
# SQLite, curl, sqlite3, ss.
# - `enable: false` saved for rtmp, hls and debug, by the centre's Save, Validate and the API's
#   persistent PUT, and `enable: true` for an SRT the file switches off: each refused with the way
#   that works, nothing stored; started with HLS_ENABLE=false, `enable: true` for HLS is refused
#   and `false` taken;
# - after a restart /api/plugins, the start's "Enabled plugins", the routes and the listeners
#   agree: RTMP listens, SRT does not.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3
need_command ss iproute2

pass="e2e-admin-pass-6203"
cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
srt_config "$cfg" "  enable: false"
cat >>"$cfg" <<'YAML'
debug:
  enable: true
YAML
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
db="$E2E_TMP/test.db"
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -u "$auth" "$@"; }
stored() { sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key LIKE 'plugin.%'"; }

start_server "$cfg"
before="$(stored)"
# <plugin> <enable> <the way that works>
for row in "rtmp false RTMP_ENABLE" "hls false HLS_ENABLE" "debug false DEBUG_ENABLE" "srt true SRT_ENABLE"; do
  read -r plugin value way <<<"$row"
  [ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"enable\":$value}" "$base/config/$plugin")" = 400 ] ||
    fail "Save of $plugin enable=$value: $(cat "$E2E_TMP/body")"
  grep -qF "$way" "$E2E_TMP/body" || fail "Save of $plugin gives no way that works: $(cat "$E2E_TMP/body")"
  [ "$(code -X POST -H 'Content-Type: application/json' --data "{\"plugin\":\"$plugin\",\"config\":{\"enable\":$value}}" "$base/config/validate")" = 200 ] &&
    grep -q '"valid":false' "$E2E_TMP/body" && grep -qF "$way" "$E2E_TMP/body" ||
    fail "Validate of $plugin enable=$value: $(cat "$E2E_TMP/body")"
  [ "$(code -X PUT --data "{\"config\":{\"enable\":$value},\"persistent\":true}" "$base/api/config/$plugin")" = 400 ] ||
    fail "API save of $plugin enable=$value: $(cat "$E2E_TMP/body")"
done
[ "$(stored)" = "$before" ] || fail "a refused enable was stored: $before -> $(stored)"
stop_server TERM

# Started with HLS_ENABLE=false, HLS is off: a stored `enable: true` is refused, `false` changes nothing.
HLS_ENABLE=false start_server "$cfg"
[ "$(code -X PUT --data '{"config":{"enable":true},"persistent":true}' "$base/api/config/hls")" = 400 ] &&
  grep -qF HLS_ENABLE "$E2E_TMP/body" || fail "API save of hls enable=true under HLS_ENABLE=false: $(cat "$E2E_TMP/body")"
[ "$(code -X PUT --data '{"config":{"enable":false},"persistent":true}' "$base/api/config/hls")" = 200 ] ||
  fail "API save of hls enable=false under HLS_ENABLE=false: $(cat "$E2E_TMP/body")"
stop_server TERM

start_server "$cfg"
curl -s -u "$auth" "$base/api/plugins" >"$E2E_TMP/plugins.json"
enabled="$(grep -F "Enabled plugins: " "$E2E_TMP/server.log" | tail -n 1)"
/usr/bin/python3 - "$E2E_TMP/plugins.json" "$enabled" <<'PY' || fail "/api/plugins and the start disagree: $(cat "$E2E_TMP/plugins.json") / $enabled"
import json, sys
plugins = {p["name"].lower(): p for p in json.load(open(sys.argv[1]))["plugins"]}
listed = sys.argv[2]
for name, p in plugins.items():
    assert (f'"{name}"' in listed) == (p["disabled"] is False), (name, p, listed)
assert plugins["rtmp"]["disabled"] is False and plugins["srt"]["disabled"] is True, plugins
PY
[ -n "$(ss -H -ltn "sport = :${RTMP_PORT}")" ] || fail "RTMP does not listen"
[ -z "$(ss -H -uan "sport = :${SRT_PORT}")" ] || fail "SRT listens though the file switches it off"
stop_server TERM
echo ok
