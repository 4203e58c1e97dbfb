#!/usr/bin/env bash
# A GB28181 device without a password (the default) that sends 400 Catalog MESSAGEs of 200
# channels each, announcing all 80,000: the device's rows keep the configured bound of channels
# (default 5,000), the refusal is one line, memory stays near where it was, and 10 Keepalives
# afterwards write their own columns only: well under 100 KB reach the disk, not the channel
# list ten times.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command sqlite3 sqlite3
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000301
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVER_PID/status"; }
written() { awk '/^write_bytes/ { print $2 }' "/proc/$SERVER_PID/io"; }
sleep 1
rss_before="$(rss)"

timeout 90 "$PY" "$peers/gb_device_flood.py" catalog "$SIP_PORT" "$dev" 400 200 "$E2E_TMP/go" >"$E2E_TMP/device.out" 2>&1 &
dev_pid=$!
track "$dev_pid"
for ((i = 0; i < 600; i++)); do
  grep -q '^catalogs:' "$E2E_TMP/device.out" && break
  kill -0 "$dev_pid" 2>/dev/null || fail "the device ended: $(cat "$E2E_TMP/device.out")"
  sleep 0.1
done
grep -q '^catalogs: 200=400$' "$E2E_TMP/device.out" || fail "catalog answers: $(cat "$E2E_TMP/device.out")"
# The device's channel rows, once their write has landed.
stored=0
for ((i = 0; i < 50; i++)); do
  stored="$(sqlite3 "$E2E_TMP/test.db" "select count(*) from gb28181_channels where device_id = '$dev'")"
  [ "${stored:-0}" -ge 5000 ] && break
  sleep 0.2
done
[ "$stored" = 5000 ] || fail "the device's rows hold $stored channels (bound 5000)"
# What the parses freed goes back to the system within the allocator's decay time.
sleep 4
rss_peak="$(rss)"
[ $((rss_peak - rss_before)) -lt 40000 ] || fail "RSS grew from ${rss_before} to ${rss_peak} kB over the catalogs"
n="$(grep -c "is past its bound of 5000 channels" "$E2E_TMP/server.log" || true)"
[ "$n" = 1 ] || fail "the refusal was written $n times"
lines="$(grep -c "from device $dev" "$E2E_TMP/server.log" || true)"
[ "$lines" -le 12 ] || fail "400 catalogs wrote $lines lines naming the device"

sleep 1
w0="$(written)"
touch "$E2E_TMP/go"
for ((i = 0; i < 100; i++)); do
  grep -q '^keepalives:' "$E2E_TMP/device.out" && break
  sleep 0.1
done
grep -q '^keepalives: 200=10$' "$E2E_TMP/device.out" || fail "keepalive answers: $(cat "$E2E_TMP/device.out")"
# The writes run in the background: counted once nothing more has been written for a second.
w1="$(written)"
for ((i = 0; i < 20; i++)); do
  sleep 1
  w="$(written)"
  [ "$w" = "$w1" ] && break
  w1="$w"
done
echo "RSS ${rss_before} -> ${rss_peak} kB after the catalogs; 10 keepalives wrote $((w1 - w0)) bytes"
[ $((w1 - w0)) -lt 102400 ] || fail "10 keepalives wrote $((w1 - w0)) bytes"
[ "$(sqlite3 "$E2E_TMP/test.db" "select status, (select count(*) from gb28181_channels c where c.device_id = d.device_id) from gb28181_devices d where device_id = '$dev'")" = "online|5000" ] ||
  fail "the row after the keepalives: $(sqlite3 "$E2E_TMP/test.db" "select status from gb28181_devices")"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
