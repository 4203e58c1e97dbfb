#!/usr/bin/env bash
# GB28181 over UDP as a hostile client and a held port would have it. Two SIP servers, #1's
# port held by another socket: the plugin is off for that error with no listener of it left (#0's
# TCP port is closed once "Plugins off for an error" is written), the status shows the error
# line, it counts as running and SIGTERM stops it in order ("GB28181 plugin stopped"); with both
# ports free the same configuration listens on #0's port. A flood of
# REGISTERs for new device ids from one address: past the address's bound they get 503 and no
# request of ours, the device rows stay bounded, and a device at another address still gets
# the server's REGISTER, DeviceInfo and Catalog after its 200.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.5", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.0.5"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

gb_section() {
  "$PY" - "$1" "$2" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + "\n" + section)
PY
}

write_config "$E2E_TMP/config.yaml"
cp "$E2E_TMP/config.yaml" "$E2E_TMP/held.yaml"
SIP0="$(free_udp_port)"
SIP1="$(free_udp_port)"
SIP0T="$(free_port)"
gb_section "$E2E_TMP/held.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP0T
      network: tcp
    - lan_ip: 127.0.0.1
      port: $SIP1
"
gb_section "$E2E_TMP/config.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  max_new_devices_per_ip: 5
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP0
"
tcp_listens() { ss -ltnH "sport = :$1" 2>/dev/null | grep -q .; }
command -v ss >/dev/null || skip "ss is missing"
"$PY" -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("held", flush=True)
time.sleep(120)' "$SIP1" >"$E2E_TMP/holder.out" 2>&1 &
HOLDER=$!
track "$HOLDER"
for ((i = 0; i < 50; i++)); do grep -q held "$E2E_TMP/holder.out" && break; sleep 0.1; done
start_server "$E2E_TMP/held.yaml"
wait_for_log "$LOG" "GB28181 SIP server #1 error: " 10 || fail "no error line for SIP server #1"
wait_for_log "$LOG" "Plugins off for an error: 'gb28181'" 10 || fail "gb28181 is not named off for its error"
if tcp_listens "$SIP0T"; then fail "SIP server #0 still listens on $SIP0T while gb28181 is named off"; fi
curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/plugins" >"$E2E_TMP/plugins.json"
curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/healthcheck" >"$E2E_TMP/health.json"
running=$(grep -o "Plugin status: [0-9]* total, [0-9]* running" "$LOG" | awk '{print $5}')
"$PY" - "$E2E_TMP/plugins.json" "$E2E_TMP/health.json" <<'PY' || fail "status: $(cat "$E2E_TMP/plugins.json")"
import json, sys
plugins = {p["name"]: p for p in json.load(open(sys.argv[1]))["plugins"]}
health = json.load(open(sys.argv[2]))
assert plugins["gb28181"]["disabled"] is True, plugins["gb28181"]
reasons = {p["name"]: p["disableReason"] for p in health["disabledPlugins"]}
assert reasons.get("gb28181", "").startswith("GB28181 SIP server #1 error: "), reasons
PY
if tcp_listens "$SIP0T"; then fail "SIP server #0 listens again on $SIP0T"; fi
stop_server
kill "$HOLDER" 2>/dev/null || true
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
grep -q "Stopping GB28181 plugin..." "$LOG" || fail "no 'Stopping GB28181 plugin...'"
grep -q "GB28181 plugin stopped" "$LOG" || fail "no 'GB28181 plugin stopped'"
grep -q "Stopping plugin: gb28181" "$LOG" || fail "the stop pass skipped gb28181"

# The start-up line counts gb28181 among the running plugins as it does when both ports are free,
# and then #0 listens.
start_server "$E2E_TMP/held.yaml"
free_running=$(grep -o "Plugin status: [0-9]* total, [0-9]* running" "$LOG" | awk '{print $5}')
tcp_listens "$SIP0T" || fail "SIP server #0 does not listen on $SIP0T with both ports free"
stop_server
echo "running plugins at start-up: $running with #1's port held, $free_running with it free"
[ "$running" = "$free_running" ] || fail "a held SIP port counted $running running plugins, not $free_running"

start_server "$E2E_TMP/config.yaml"
# #0 serves: one device registers and gets the server's three requests.
"$PY" "$E2E_DIR/peers/gb_register_flood.py" "$SIP0" 127.0.0.1 34020000001320000001 1 3 >"$E2E_TMP/one.json" ||
  fail "the device peer failed"
"$PY" - "$E2E_TMP/one.json" <<'PY' || fail "SIP server #0 did not serve a REGISTER: $(cat "$E2E_TMP/one.json")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["statuses"] == {"200": 1}, r
assert r["requests"] == {"REGISTER": 1, "MESSAGE:DeviceInfo": 1, "MESSAGE:Catalog": 1}, r
PY
# The flood: 2000 new ids from one address in about a second, then the same again a second later.
"$PY" "$E2E_DIR/peers/gb_register_flood.py" "$SIP0" 127.0.0.1 34020000001320100000 2000 4 >"$E2E_TMP/flood.json"
sleep 1
"$PY" "$E2E_DIR/peers/gb_register_flood.py" "$SIP0" 127.0.0.1 34020000001320200000 2000 4 >"$E2E_TMP/flood2.json"
# A camera elsewhere registers as usual.
"$PY" "$E2E_DIR/peers/gb_register_flood.py" "$SIP0" 127.0.0.5 34020000001320000005 1 3 >"$E2E_TMP/camera.json"
cat "$E2E_TMP/flood.json" "$E2E_TMP/flood2.json" "$E2E_TMP/camera.json"
"$PY" - "$E2E_TMP/flood.json" "$E2E_TMP/flood2.json" "$E2E_TMP/camera.json" <<'PY' || fail "the flood was not bounded"
import json, sys
for path in sys.argv[1:3]:
    r = json.load(open(path))
    ok, busy = r["statuses"].get("200", 0), r["statuses"].get("503", 0)
    # Five new ids for each second the flood lasted (it may straddle one more), each with its
    # three requests; every other REGISTER answered has its 503 and nothing more.
    assert 5 <= ok <= 5 * (int(r["seconds"]) + 2), r
    assert busy >= 1000 and set(r["statuses"]) == {"200", "503"}, r
    assert sum(r["requests"].values()) == 3 * ok, r
    assert r["received_bytes"] < r["sent_bytes"], r
cam = json.load(open(sys.argv[3]))
assert cam["statuses"] == {"200": 1}, cam
assert cam["requests"] == {"REGISTER": 1, "MESSAGE:DeviceInfo": 1, "MESSAGE:Catalog": 1}, cam
PY
grep -q "REGISTER for new device .* refused: more than 5 new devices a second from that address" "$LOG" ||
  fail "no refusal line"
refusals=$(grep -c "refused: more than 5 new devices a second" "$LOG" || true)
[ "$refusals" -le 5 ] || fail "$refusals refusal lines for one flood (counted, not written each)"
sleep 1
rows=$("$PY" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM gb28181_devices").fetchone()[0])' "$DB")
echo "device rows after the floods: $rows; refusal lines: $refusals"
bound=$("$PY" -c 'import json, sys
print(2 + sum(json.load(open(p))["statuses"].get("200", 0) for p in sys.argv[1:]))' "$E2E_TMP/flood.json" "$E2E_TMP/flood2.json")
[ "$rows" -le "$bound" ] || fail "$rows device rows after two floods of 2000 new ids (at most $bound)"

stop_server
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
echo "PASS"
