#!/usr/bin/env bash
# Every address the next start opens is judged with the others and the host's, login on, SQLite:
# - headless Chromium on the RTMP page: RTMP's address set to HTTP's, gRPC's and RTSP's is invalid
#   for Validate and refused by Save with 400, naming both fields; a port a Python socket holds is
#   refused in the start's words; the stored row is unchanged (sqlite3) and a restart starts;
# - the API's persistent save and a replaced file with an HTTP address that does not read are
#   refused with 400, the file left as it was;
# - a clash stored by an older server (a plugin.rtmp row written with sqlite3): the failed start
#   names the database and the way out; RTMP_ENABLE=false, then Reset, brings the centre back;
# - `rtmp.tcp.listen_addr: 12345` in the file: the lines after "Server started" name 'rtmp' off.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
need_command sqlite3 sqlite3
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(cat "$E2E_TMP/npm.log" 2>/dev/null | tail -3)"

pass="e2e-admin-pass-7719"
cfg="$E2E_TMP/config.yaml"
E2E_GRPC=1 write_config "$cfg"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
db="$E2E_TMP/test.db"
row() { sqlite3 "$db" "SELECT count(*) || ':' || coalesce(max(version), 0) || ':' || coalesce(max(config_value), '') FROM config_items WHERE config_key='plugin.rtmp'"; }
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -u "$auth" "$@"; }
# page_change <field> <value>: Validate and Save on the RTMP page; the replies in $E2E_TMP/page.json.
page_change() {
  NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_centre_listeners.js" "$base" "$auth" rtmp "$1" "$2" \
    >"$E2E_TMP/page.json" 2>"$E2E_TMP/page.err" || fail "browser $1=$2: $(cat "$E2E_TMP/page.err")"
}
# refused_naming <text>...: Validate said invalid and Save answered 400, both with every text.
refused_naming() {
  /usr/bin/python3 - "$E2E_TMP/page.json" "$@" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
v, s = r["validate"], r["save"]
assert v["code"] == 0 and v["data"]["valid"] is False, v
assert s["status"] == 400, s
for text in sys.argv[2:]:
    assert any(text in e for e in v["data"]["errors"]), (text, v)
    assert text in s["body"]["message"], (text, s)
PY
}

start_server "$cfg"
before="$(row)"
page_change tcp.listen_addr "127.0.0.1:${HTTP_PORT}"
refused_naming "rtmp.tcp.listen_addr" "global.http.listen_addr" || fail "HTTP's address: $(cat "$E2E_TMP/page.json")"
page_change tcp.listen_addr "127.0.0.1:${GRPC_PORT}"
refused_naming "rtmp.tcp.listen_addr" "global.tcp.listen_addr" || fail "gRPC's address: $(cat "$E2E_TMP/page.json")"
page_change tcp.listen_addr "0.0.0.0:${RTSP_PORT}"
refused_naming "rtmp.tcp.listen_addr" "rtsp.tcp.listen_addr" || fail "RTSP's address: $(cat "$E2E_TMP/page.json")"
# A port another program holds: refused in the start's own words.
held="$(free_port)"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("held", flush=True); time.sleep(170)' "$held" >"$E2E_TMP/holder.log" 2>&1 &
holder=$!
track "$holder"
wait_for_log "$E2E_TMP/holder.log" held 10 || fail "port holder did not start"
page_change tcp.listen_addr "127.0.0.1:${held}"
refused_naming "Failed to bind RTMP server to 127.0.0.1:${held}: Address already in use" ||
  fail "a held port: $(cat "$E2E_TMP/page.json")"
# What a confused operator may try, by Validate (it answers what Save would do; nothing is stored):
# <valid|invalid> <plugin> <config> <a text the refusal holds>
spare="$(free_port)"
attacks=(
  "valid srt {\"listen_addr\":\"127.0.0.1:${held}\"}"
  "invalid rtmp {\"tcp\":{\"listen_addr\":\"[::]:${RTSP_PORT}\"}} rtsp.tcp.listen_addr"
  "valid rtmp {\"tcp\":{\"listen_addr\":\"[::1]:${spare}\"}}"
  "invalid rtsp {\"udp_port_min\":$((SRT_PORT - 1)),\"udp_port_max\":$((SRT_PORT + 1))} srt.listen_addr"
  "invalid webtransport {\"listen_addr\":\"127.0.0.1:${SRT_PORT}\"} srt.listen_addr"
  "invalid webtransport {\"enable\":false,\"listen_addr\":\"127.0.0.1:${SRT_PORT}\"} WEBTRANSPORT_ENABLE"
  "invalid srt {\"listen_addr\":\"no-such-host.invalid:${spare}\"} Invalid SRT listen address"
  "invalid rtsp {\"tcp\":{\"listen_addr\":\"no-such-host.invalid:${spare}\"}} RTSP stays off"
  "invalid rtmp {\"tcp\":{\"listen_addr\":\"localhost:${HTTP_PORT}\"}} global.http.listen_addr"
  "valid srt {\"listen_addr\":\"localhost:${spare}\"}"
  "valid rtmp {\"tcp\":{\"listen_addr\":\"127.0.0.1:0\"}}"
  "valid rtsp {\"udp_port_min\":10002,\"udp_port_max\":19990}"
)
for a in "${attacks[@]}"; do
  read -r want plugin config text <<<"$a"
  # An IPv6 row needs IPv6 loopback on this host.
  if [[ "$config" == *"::1"* ]] && ! /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then continue; fi
  [ "$(code -X POST -H 'Content-Type: application/json' --data "{\"plugin\":\"$plugin\",\"config\":$config}" "$base/config/validate")" = 200 ] ||
    fail "validate $plugin $config: $(cat "$E2E_TMP/body")"
  if [ "$want" = valid ]; then
    grep -q '"valid":true' "$E2E_TMP/body" || fail "$plugin $config refused: $(cat "$E2E_TMP/body")"
  else
    grep -q '"valid":false' "$E2E_TMP/body" && grep -qF -- "$text" "$E2E_TMP/body" || fail "$plugin $config: $(cat "$E2E_TMP/body")"
  fi
done
# The API's persistent save is judged alike.
[ "$(code -X PUT --data "{\"config\":{\"tcp\":{\"listen_addr\":\"127.0.0.1:${HTTP_PORT}\"}},\"persistent\":true}" "$base/api/config/rtmp")" = 400 ] ||
  fail "API save onto HTTP's address: $(cat "$E2E_TMP/body")"
[ "$(row)" = "$before" ] || fail "a refused save changed the stored row: $before -> $(row)"
# A file whose HTTP or gRPC address does not read is not written: <port> <written instead> <refusal text>
cp "$cfg" "$E2E_TMP/config.before"
for f in "${HTTP_PORT} not-an-address Failed to bind HTTP server to not-an-address" \
         "${GRPC_PORT} ${spare} invalid value for \`tcp.listen_addr\` in section 'global'"; do
  read -r port instead text <<<"$f"
  content="$(python3 -c 'import json,sys; print(json.dumps({"content": open(sys.argv[1]).read().replace("listen_addr: \"127.0.0.1:%s\"" % sys.argv[2], "listen_addr: \"%s\"" % sys.argv[3], 1)}))' "$cfg" "$port" "$instead")"
  [ "$(code -X POST -H 'Content-Type: application/json' --data "$content" "$base/api/config/file")" = 400 ] ||
    fail "a file with $instead: $(cat "$E2E_TMP/body")"
  grep -qF -- "$text" "$E2E_TMP/body" || fail "file refusal: $(cat "$E2E_TMP/body")"
  cmp -s "$cfg" "$E2E_TMP/config.before" || fail "the refused file was written"
done
stop_server TERM
start_server "$cfg"
stop_server TERM

# What an older server stored, written straight into the store: RTMP on the port the Python
# socket holds, then on HTTP's address.
sqlite3 "$db" "INSERT INTO config_items (config_key, config_name, category, app_module, environment, value_type, config_value, description, tags, created_by, updated_by)
  VALUES ('plugin.rtmp', 'RTMP Plugin Configuration', 'system', 'rtmp', 'default', 'YAML', 'tcp:
  listen_addr: 127.0.0.1:${held}', 'Configuration for rtmp plugin', '[\"plugin\",\"rtmp\"]', 'admin', 'admin')"
run_to_failed_start "$cfg" rtmp
grep -qF "Failed to start plugin 'rtmp': the stored configuration of 'rtmp' (database): io error: Failed to bind RTMP server to 127.0.0.1:${held}: Address already in use; start once with RTMP_ENABLE=false, then Reset the RTMP page or save a free address, then start without it" \
  "$E2E_TMP/server.log" || fail "the failed bind does not name the database: $(grep -i 'rtmp' "$E2E_TMP/server.log" | tail -3)"
sqlite3 "$db" "UPDATE config_items SET config_value='tcp:
  listen_addr: 127.0.0.1:${HTTP_PORT}' WHERE config_key='plugin.rtmp'"
: >"$E2E_TMP/server.log"
(cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
pid=$!
track "$pid"
wait_exit "$pid" 30
[ "$EXIT_STATUS" = 1 ] || fail "the start on a stored clash ended with $EXIT_STATUS"
# Judged before anything binds: both fields with their layers, the database's way out.
grep -F "Failed to start plugin 'rtmp': the stored configuration of 'rtmp' (database)" "$E2E_TMP/server.log" |
  grep -F "\`global.http.listen_addr\` (file, TCP 127.0.0.1:${HTTP_PORT})" |
  grep -F "\`rtmp.tcp.listen_addr\` (database, TCP 127.0.0.1:${HTTP_PORT})" | grep -qF "RTMP_ENABLE=false" ||
  fail "the failed start does not name the database and the way out: $(grep -i error "$E2E_TMP/server.log")"
grep -F "Failed to bind" "$E2E_TMP/server.log" && fail "the start bound before it judged its listeners"
# The same with gRPC's address: refused before anything binds, naming the plugin.
sqlite3 "$db" "UPDATE config_items SET config_value='tcp:
  listen_addr: 127.0.0.1:${GRPC_PORT}' WHERE config_key='plugin.rtmp'"
: >"$E2E_TMP/server.log"
(cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
pid=$!
track "$pid"
wait_exit "$pid" 30
[ "$EXIT_STATUS" = 1 ] || fail "the start on a stored clash with gRPC ended with $EXIT_STATUS"
grep -F "Failed to start plugin 'rtmp': the stored configuration of 'rtmp' (database)" "$E2E_TMP/server.log" |
  grep -F "\`global.tcp.listen_addr\` (file, TCP 127.0.0.1:${GRPC_PORT})" | grep -qF "RTMP_ENABLE=false" ||
  fail "the clash with gRPC does not name the plugin: $(grep -i error "$E2E_TMP/server.log")"
RTMP_ENABLE=false start_server "$cfg"
[ "$(code -X POST "$base/config/reset/rtmp")" = 200 ] || fail "reset: $(cat "$E2E_TMP/body")"
stop_server TERM
start_server "$cfg"
wait_for_log "$E2E_TMP/server.log" "RTMP server listening on 127.0.0.1:${RTMP_PORT}" 5 || fail "RTMP is not back on its address"
stop_server TERM

# A listener address that does not read keeps RTMP off: the start's last lines say so.
python3 - "$cfg" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
head, rtmp = s.rsplit("rtmp:\n", 1)
open(p, "w").write(head + "rtmp:\n" + re.sub(r'listen_addr: "[^"]*"', "listen_addr: 12345", rtmp))
PY
start_server "$cfg"
sleep 2
sed -n '/Server started. Press Ctrl+C to stop./,$p' "$E2E_TMP/server.log" | grep -F "Plugins off for an error: " |
  grep -qF "'rtmp' (" || fail "the lines after the start do not name rtmp off: $(sed -n '/Server started/,$p' "$E2E_TMP/server.log")"
# No line says a default address is in force for it.
grep -F " warning " "$E2E_TMP/server.log" | grep -F "listen_addr" | grep -F "'rtmp'" | grep -F "in force" &&
  fail "a WARN says RTMP's default address is in force"
grep -F " warning " "$E2E_TMP/server.log" | grep -F "listen_addr" | grep -qF "'rtmp' stays off" ||
  fail "no WARN says RTMP stays off: $(grep -F " warning " "$E2E_TMP/server.log")"
stop_server TERM
[ "$(tail -n 1 "$E2E_TMP/server.log" | grep -c 'Server stopped')" = 1 ] || fail "the stop's last line: $(tail -n 3 "$E2E_TMP/server.log")"
echo ok
