#!/usr/bin/env bash
# 50 addresses with 4 devices each, every device sending 5 INVITEs of its own into a 100-port
# media range: the devices' calls stop at their share (half the range) and the rest are answered
# 486, so the live view an operator then starts through the REST API still gets its port, its
# INVITE and its session.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
PY=/usr/bin/python3
"$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.1.50", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.1.50"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

write_config "$E2E_TMP/ostrivel.yaml"
base=$(( 30000 + (RANDOM % 300) * 100 ))
section_config "$E2E_TMP/ostrivel.yaml" gb28181 "  enable: true
  rtp_port_min: ${base}
  rtp_port_max: $((base + 99))
  heartbeat_timeout: 60
  download_storage_path: \"${E2E_TMP}/downloads\""
start_server "$E2E_TMP/ostrivel.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
bound_ports() {
  "$PY" -c 'import sys
lo, hi = int(sys.argv[1]), int(sys.argv[2])
ports = {int(l.split()[1].rsplit(":", 1)[1], 16) for l in open("/proc/net/udp").read().splitlines()[1:]}
print(sum(lo <= p <= hi for p in ports))' "$base" "$((base + 99))"
}

timeout 120 "$PY" "$GB_PEERS/gb_device_flood.py" invites "$SIP_PORT" 50 4 5 >"$E2E_TMP/flood.out" 2>&1 ||
  fail "the devices' steps: $(cat "$E2E_TMP/flood.out")"
cat "$E2E_TMP/flood.out"
grep -q '^invites: 200=50 486=950$' "$E2E_TMP/flood.out" || fail "answers to the 1000 INVITEs: $(cat "$E2E_TMP/flood.out")"
taken="$(bound_ports)"
[ "$taken" -le 50 ] || fail "the devices' INVITEs hold $taken of 100 ports"

gb_camera RTP/AVP "$(free_udp_port)" ""
gb_live_start
[ "$GB_PORT" -ge "$base" ] && [ "$GB_PORT" -le $((base + 99)) ] || fail "the live view's port $GB_PORT is not of the range"
[ "$(bound_ports)" -gt "$taken" ] || fail "the live view holds no port of its own"
n="$(grep -c "refused: its media sessions are at" "$E2E_TMP/server.log" || true)"
[ "$n" -le 100 ] || fail "950 refusals wrote $n lines"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
