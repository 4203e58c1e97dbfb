#!/usr/bin/env bash
# A device registered from 127.0.0.90 sends an INVITE of its own and its PS over RTP to the port
# it was given: the packets from its address are taken, the same packets from 127.0.0.91 are
# refused. Then 50 more INVITEs whose ports it never feeds: while they stay silent the log grows
# by a few KB at most, not a line per session every 5 s.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.91", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.0.91"
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000390
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

write_config "$E2E_TMP/ostrivel.yaml"
base=$(( 30000 + (RANDOM % 150) * 200 ))
section_config "$E2E_TMP/ostrivel.yaml" gb28181 "  enable: true
  rtp_port_min: ${base}
  rtp_port_max: $((base + 199))
  max_sessions_per_device: 60
  max_sessions_per_ip: 60
  download_storage_path: \"${E2E_TMP}/downloads\""
start_server "$E2E_TMP/ostrivel.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
log="$E2E_TMP/server.log"

timeout 60 "$PY" "$peers/gb_device_flood.py" own "$SIP_PORT" "$dev" 127.0.0.90 50 >"$E2E_TMP/device.out" 2>&1 ||
  fail "the device's steps: $(cat "$E2E_TMP/device.out")"
cat "$E2E_TMP/device.out"
grep -q '^own: port=[0-9]* silent=200=50$' "$E2E_TMP/device.out" || fail "answers: $(cat "$E2E_TMP/device.out")"
port="$(sed -n 's/^own: port=\([0-9]*\) .*/\1/p' "$E2E_TMP/device.out")"
sleep 0.5
grep -q "Dropping RTP from 127.0.0.90:[0-9]* for session device-invite:own-media-1" "$log" &&
  fail "the device's own media was refused"
grep -q "Dropping RTP from 127.0.0.91:[0-9]* for session device-invite:own-media-1" "$log" ||
  fail "media from another address was not refused"
# The device fed its port: its session did not count as silent.
size0="$(stat -c %s "$log")"
sleep 16
size1="$(stat -c %s "$log")"
grep "No RTP packets received yet" "$log" | grep -q "local_port=$port," && fail "the fed session counted as silent"
grep -q "No RTP packets received yet: session=device-invite:own-silent-" "$log" || fail "no line for the silent sessions"
echo "log grew by $((size1 - size0)) bytes while 50 sessions stayed silent for 16 s"
[ $((size1 - size0)) -lt 4096 ] || fail "the log grew by $((size1 - size0)) bytes: $(tail -c 2000 "$log")"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
