#!/usr/bin/env bash
# Every status the server reports says what really happened, checked with curl and sqlite3
# against the real server: the listeners that bound (SRT over UDP, RTMP over TCP, the GB28181 SIP
# server) are reported started and not disabled (one that cannot bind ends the process: see
# test_listener_bind.sh); transcode switched off by its own section (file or environment) is
# neither started nor listed as enabled anywhere; a configuration save outside the schema's
# bounds answers 400 and stores no version; the system information shows the trimmed public
# address, the gRPC listener second, no WebTransport play address and the GB28181 schema with its
# SIP group.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 "sqlite3"
need_command curl "curl"

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<'YAML'
transcode:
  enable: false
YAML
sed -i "s#^global:#global:\n  public_ip: \" 198.51.100.9 \"#" "$E2E_TMP/config.yaml"
api="http://127.0.0.1:${HTTP_PORT}/api"
log="$E2E_TMP/server.log"
get() { curl -s --max-time 5 "$1"; }
py() { /usr/bin/python3 -c "$1" "${@:2}"; }

start_server "$E2E_TMP/config.yaml"
for p in srt rtmp gb28181; do
  grep -q "Plugin '$p' started successfully" "$log" || fail "$p not reported as started"
done
# The log's status, the plugin list and the health record agree.
get "$api/plugins" >"$E2E_TMP/plugins.json"
get "$api/healthcheck" >"$E2E_TMP/health.json"
get "$api/sysinfo" >"$E2E_TMP/sysinfo.json"
py '
import json, sys
plugins = {p["name"]: p for p in json.load(open(sys.argv[1]))["plugins"]}
health = json.load(open(sys.argv[2]))
info = json.load(open(sys.argv[3]))["data"]
disabled = {p["name"]: p["disableReason"] for p in health["disabledPlugins"]}
enabled = {p["name"] for p in health["enabledPlugins"]}
sysplugins = {p["name"]: p for p in info["plugins"]}
assert plugins["transcode"]["disabled"] is True, plugins["transcode"]
assert sysplugins["transcode"]["disabled"] is True, sysplugins["transcode"]
assert "transcode" in disabled and "transcode" not in enabled, disabled
for name in ("srt", "rtmp", "gb28181", "flv"):
    assert plugins[name]["disabled"] is False, (name, plugins[name])
    assert sysplugins[name]["disabled"] is False, (name, sysplugins[name])
    assert name in enabled and name not in disabled, (name, disabled)
# Off by their own defaults: shown so, with the reason.
for name in ("homekit", "v4l2", "alsa", "mix"):
    assert plugins[name]["disabled"] is True, (name, plugins[name])
    assert disabled.get(name), (name, disabled.get(name))
# gRPC comes right after HTTP.
names = [l["name"] for l in health["listeners"]]
assert names[:2] == ["HTTP", "gRPC"], names
assert info["publicIP"] == "198.51.100.9", repr(info["publicIP"])
wt = plugins["webtransport"]
assert wt["playAddr"] == [], wt
assert wt["pushAddr"] == ["https://{hostName}:%s/webtransport/push/{streamPath}" % sys.argv[4]], wt
' "$E2E_TMP/plugins.json" "$E2E_TMP/health.json" "$E2E_TMP/sysinfo.json" "$WT_PORT" || fail "status replies: $(cat "$E2E_TMP/plugins.json")"
grep -q "Plugin 'transcode' started successfully" "$log" && fail "transcode reported as started"
grep "Enabled plugins" "$log" | grep -q '"transcode"' && fail "transcode listed as enabled"
# Without a room section the room service says it runs on its defaults.
grep -q "Room service using default configuration" "$log" || fail "no default room configuration line"
grep -q "Room service configuration loaded from config file" "$log" && fail "room configuration said to be loaded"
# The GB28181 schema is the composite record, its groups ending with the plugin's and the SIP one.
get "http://127.0.0.1:${HTTP_PORT}/config/schema/gb28181" >"$E2E_TMP/gb.json"
py '
import json, sys
d = json.load(open(sys.argv[1]))
s = d.get("data", d)
assert s["version"] == "0.2.0", s["version"]
assert [g["name"] for g in s["groups"]][-2:] == ["specific", "sip"], s["groups"]
' "$E2E_TMP/gb.json" || fail "gb28181 schema: $(head -c 300 "$E2E_TMP/gb.json")"

# A save outside the schema's bounds (RTMP chunk_size at most 65536) is refused on both roads
# and stores nothing; one inside them is stored as a version.
db="$E2E_TMP/test.db"
versions() { sqlite3 "$db" "SELECT count(*) FROM config_versions v JOIN config_items i ON i.id=v.config_id WHERE i.config_key='plugin.rtmp'"; }
items() { sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'"; }
put() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data "$2" "$1"; }
before="$(versions)"
[ "$(put "$api/config/rtmp" '{"config":{"chunk_size":99999999},"persistent":true}')" = 400 ] ||
  fail "API save of chunk_size 99999999: $(cat "$E2E_TMP/body")"
grep -q "chunk_size" "$E2E_TMP/body" || fail "the refusal does not name the field: $(cat "$E2E_TMP/body")"
[ "$(put "http://127.0.0.1:${HTTP_PORT}/config/rtmp" '{"chunk_size":99999999,"enable":true}')" = 400 ] ||
  fail "centre save of chunk_size 99999999: $(cat "$E2E_TMP/body")"
[ "$(versions)" = "$before" ] || fail "a refused save stored a version"
[ "$(items)" = 0 ] || fail "a refused save created the item"
[ "$(put "$api/config/rtmp" '{"config":{"chunk_size":8192},"persistent":true}')" = 200 ] ||
  fail "a save within the bounds: $(cat "$E2E_TMP/body")"
[ "$(items)" = 1 ] || fail "a save within the bounds was not stored"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
grep -q "Stopping plugin: transcode" "$log" && fail "transcode stopped although it never ran"

# The same through the environment: transcode's own section, not the file, switches it off.
sed -i '/^transcode:/,+1d' "$E2E_TMP/config.yaml"
# A room value that cannot be read: a warning naming it, and its default alone.
printf 'room:\n  max_users_per_room: -5\n' >>"$E2E_TMP/config.yaml"
export TRANSCODE_CONFIG='{enable: false}'
start_server "$E2E_TMP/config.yaml"
unset TRANSCODE_CONFIG
grep -q "The value of \`max_users_per_room\` in section 'room' does not read; its default 0 is in force" "$log" ||
  fail "invalid room value not warned"
grep -q "Room service initialized" "$log" || fail "invalid room value: the room service did not start"
grep -q "Plugin 'transcode' started successfully" "$log" && fail "env: transcode reported as started"
grep "Enabled plugins" "$log" | grep -q '"transcode"' && fail "env: transcode listed as enabled"
get "$api/plugins" | py 'import json,sys; p=[p for p in json.load(sys.stdin)["plugins"] if p["name"]=="transcode"][0]; assert p["disabled"] is True, p' ||
  fail "env: transcode not disabled in /api/plugins"
stop_server
echo "PASS: plugin status"
