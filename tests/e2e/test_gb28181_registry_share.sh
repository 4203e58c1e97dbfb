#!/usr/bin/env bash
# GB28181 without a password, against anonymous addresses:
#  1. 50 addresses (127.0.0.10 ... 127.0.0.59) register 400 new ids each within 60 s, until the
#     registry's 10,000 places are taken; a camera from 127.0.0.200 then registers (200, and the
#     REST API lists it): a full registry makes room from the addresses that hold
#     the most.
#  2. With a 1 s heartbeat time-out, 2,000 new ids from 50 addresses that never speak again go
#     offline and leave: the log grows by a bounded amount per address, not per id (each line
#     once per address and kind, then counted).
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command curl curl
"$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.200", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.0.200"
peers="$(cd "$(dirname "$0")" && pwd)/peers"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

devices_listed() {
  curl -s --max-time 20 "http://127.0.0.1:$HTTP_PORT/gb28181/api/devices" |
    "$PY" -c 'import json,sys; d=json.load(sys.stdin)["data"]; d=d.get("items", d) if isinstance(d, dict) else d; print(len(d))'
}
# flood <first address> <addresses> <ids each> <first id> <seconds to listen> [seconds to send]
flood() {
  local pids=() a
  for ((a = 0; a < $2; a++)); do
    # 20 digits pass 64 bits: the address's block is added to the last nine.
    timeout 60 "$PY" "$peers/gb_register_flood.py" "$SIP_PORT" "127.0.0.$(($1 + a))" \
      "${4:0:11}$(printf '%09d' $((10#${4:11} + a * 100000)))" "$3" "$5" ${6:-} \
      >"$E2E_TMP/flood.$a.out" 2>&1 &
    pids+=($!)
    track "$!"
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
}

# ---- 1: a full registry still takes a camera from another address ----
write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" gb28181 "  max_new_devices_per_ip: 0
  download_storage_path: \"$E2E_TMP/downloads\""
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
flood 10 50 400 34020000001310000000 2 60
listed="$(devices_listed)"
echo "after 20000 REGISTERs from 50 addresses: $listed devices listed"
[ "${listed:-0}" -ge 10000 ] || fail "the flood filled $listed of the 10000 places: $(cat "$E2E_TMP/flood.0.out")"
"$PY" "$peers/gb_register_flood.py" "$SIP_PORT" 127.0.0.200 34020000001320000777 1 2 >"$E2E_TMP/camera.out"
echo "camera: $(cat "$E2E_TMP/camera.out")"
grep -q '"statuses": {"200": 1}' "$E2E_TMP/camera.out" || fail "the camera's REGISTER: $(cat "$E2E_TMP/camera.out")"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$HTTP_PORT/gb28181/api/devices/34020000001320000777")"
[ "$code" = 200 ] || fail "the camera is not in the registry (API answered $code)"
# The registry was full: the camera's place came from a flood address, whose device left (its row too).
after="$(devices_listed)"
echo "devices listed after the camera: $after"
[ "${after:-0}" -le "$listed" ] || fail "the camera's place did not come from the flood ($listed -> $after devices)"
held="$(grep -c 'refused: 10000 devices are registered without a password' "$E2E_TMP/server.log" || true)"
echo "lines of the full registry: $held"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"

# ---- 2: the lines of 2000 anonymous ids are written per address, not per id ----
rm -f "$E2E_TMP"/test.db*
mv "$E2E_TMP/server.log" "$E2E_TMP/server.1.log"
write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" gb28181 "  max_new_devices_per_ip: 0
  heartbeat_timeout: 1
  download_storage_path: \"$E2E_TMP/downloads\""
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
sleep 1
l0="$(stat -c %s "$E2E_TMP/server.log")"
flood 10 50 40 34020000001330000000 1
# Offline at the next heartbeat pass, gone at the first one five time-outs later.
for ((i = 0; i < 40; i++)); do
  [ "$(devices_listed)" = 0 ] && break
  sleep 1
done
[ "$(devices_listed)" = 0 ] || fail "$(devices_listed) devices left after their silence"
sleep 1
l1="$(stat -c %s "$E2E_TMP/server.log")"
per_id=$(((l1 - l0) / 2000))
timeouts="$(grep -c 'heartbeat timeout (' "$E2E_TMP/server.log" || true)"
echo "2000 new ids from 50 addresses: $((l1 - l0)) bytes of log ($per_id per id), $timeouts heartbeat time-out lines"
[ "$timeouts" -ge 1 ] && [ "$timeouts" -le 50 ] || fail "$timeouts heartbeat time-out lines for 50 addresses"
[ "$per_id" -lt 100 ] || fail "the log grew by $per_id bytes per new id"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
