#!/usr/bin/env bash
# A GB28181 device with 5,000 channels of 255-byte names: 300 DeviceInfo MESSAGEs (a new name in
# each) and 10 changes of its presence (silent until the heartbeat monitor marks it offline, then
# a Keepalive) write well under 1 MB to disk in all, not the channel list each time; the rows hold
# the last information and all 5,000 channels afterwards.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command sqlite3 sqlite3
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000401
db="$E2E_TMP/test.db"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

write_config "$E2E_TMP/config.yaml"
# Offline at the first heartbeat pass (every 10 s) past 3 s of silence, removed only past 15 s:
# the device answers each offline with a Keepalive long before.
section_config "$E2E_TMP/config.yaml" gb28181 "  heartbeat_timeout: 3
  download_storage_path: \"$E2E_TMP/downloads\""
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
written() { awk '/^write_bytes/ { print $2 }' "/proc/$SERVER_PID/io"; }
# The background writes have landed once nothing more is written for a second.
settle() {
  local w0 w
  w0="$(written)"
  for ((i = 0; i < 20; i++)); do
    sleep 1
    w="$(written)"
    [ "$w" = "$w0" ] && break
    w0="$w"
  done
}

timeout 150 "$PY" "$peers/gb_device_flood.py" rows "$SIP_PORT" "$dev" "$db" "$E2E_TMP/go" >"$E2E_TMP/device.out" 2>&1 &
dev_pid=$!
track "$dev_pid"
for ((i = 0; i < 300; i++)); do
  grep -q '^catalogs:' "$E2E_TMP/device.out" && break
  kill -0 "$dev_pid" 2>/dev/null || fail "the device ended: $(cat "$E2E_TMP/device.out")"
  sleep 0.1
done
grep -q '^catalogs: 200=50$' "$E2E_TMP/device.out" || fail "catalog answers: $(cat "$E2E_TMP/device.out")"
stored=0
for ((i = 0; i < 50; i++)); do
  stored="$(sqlite3 "$db" "select count(*) from gb28181_channels where device_id = '$dev'" 2>/dev/null)"
  [ "${stored:-0}" -ge 5000 ] && break
  sleep 0.2
done
[ "$stored" = 5000 ] || fail "the device's rows hold $stored channels"
settle
w0="$(written)"
touch "$E2E_TMP/go"
for ((i = 0; i < 1500; i++)); do
  grep -q '^changes:' "$E2E_TMP/device.out" && break
  kill -0 "$dev_pid" 2>/dev/null || fail "the device ended: $(cat "$E2E_TMP/device.out")"
  sleep 0.1
done
grep -q '^infos: 200=300$' "$E2E_TMP/device.out" || fail "DeviceInfo answers: $(cat "$E2E_TMP/device.out")"
grep -q '^changes: 10$' "$E2E_TMP/device.out" || fail "presence changes seen in the row: $(cat "$E2E_TMP/device.out")"
# The last information reaches the row within a keepalive gap and a heartbeat pass.
for ((i = 0; i < 30; i++)); do
  [ "$(sqlite3 "$db" "select name, model from gb28181_devices where device_id = '$dev'")" = "camera 299|M5" ] && break
  sleep 0.5
done
settle
w1="$(written)"
echo "300 DeviceInfo MESSAGEs and 10 presence changes of a 5000-channel device wrote $((w1 - w0)) bytes"
[ "$(sqlite3 "$db" "select name, model, status from gb28181_devices where device_id = '$dev'")" = "camera 299|M5|online" ] ||
  fail "the row after the changes: $(sqlite3 "$db" "select name, model, status from gb28181_devices")"
[ "$(sqlite3 "$db" "select count(*), sum(length(name)) from gb28181_channels where device_id = '$dev'")" = "5000|1275000" ] ||
  fail "the channel rows after the changes: $(sqlite3 "$db" "select count(*), sum(length(name)) from gb28181_channels")"
[ $((w1 - w0)) -lt 1048576 ] || fail "the changes wrote $((w1 - w0)) bytes (bound 1 MiB)"
# The REST API still shows the list as before: 5000 channels in list order.
n="$(curl -s --max-time 10 "http://127.0.0.1:$HTTP_PORT/gb28181/api/devices/$dev/channels" |
  "$PY" -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(len(d), d[0]["channelId"][-6:], d[-1]["channelId"][-6:])')"
[ "$n" = "5000 000000 004999" ] || fail "the API lists: $n"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
