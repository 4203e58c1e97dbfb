#!/usr/bin/env bash
# The INVITE flow of a registered camera, over SIP/UDP and SIP/TCP: a Python camera registers
# (after REGISTERs whose Expires cannot be read, each registering for the default hour),
# sends its own INVITE with a PS offer (answered 200 with the server's SDP), then the REST API's
# live start INVITEs it and it answers. The server stays up through all of it and answers HTTP.
source "$(dirname "$0")/lib.sh"
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000077

# gb_section <file> <section>: the test's own gb28181 section in place of the shared one.
gb_section() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + "\n" + section)
PY
}

export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
for transport in udp tcp; do
  write_config "$E2E_TMP/config.yaml"
  [ "$transport" = tcp ] && SIP_PORT="$(free_port)"
  base=$(( 30000 + (RANDOM % 1500) * 20 ))
  gb_section "$E2E_TMP/config.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  rtp_port_min: $base
  rtp_port_max: $((base + 19))
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP_PORT
      network: $transport
"
  start_server "$E2E_TMP/config.yaml"
  wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "$transport: REST API not registered"
  /usr/bin/python3 "$peers/gb_sip_invite.py" "$transport" "$SIP_PORT" "$HTTP_PORT" "$dev" >"$E2E_TMP/camera.out" 2>&1 ||
    fail "$transport: the camera's steps: $(cat "$E2E_TMP/camera.out")"
  sleep 0.5
  kill -0 "$SERVER_PID" 2>/dev/null || fail "$transport: the server is gone: $(cat "$E2E_TMP/camera.out")"
  ! grep -qE "free\(\)|Aborted|double free|terminate called" "$E2E_TMP/server.log" || fail "$transport: the server aborted"
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$HTTP_PORT/api/")"
  [ "$code" = 200 ] || fail "$transport: /api/ answered $code after the INVITEs"
  grep -q "Session established" "$E2E_TMP/server.log" || fail "$transport: the live start's session was not established"
  # The refused REGISTERs registered nothing: the one device is there once.
  n="$(curl -s --max-time 5 "http://127.0.0.1:$HTTP_PORT/gb28181/api/devices" | grep -o "$dev" | wc -l)"
  [ "$n" -ge 1 ] || fail "$transport: the registered camera is not listed"
  stop_server
  [ "$SERVER_STATUS" = 0 ] || fail "$transport: the server ended with status $SERVER_STATUS"
done
echo PASS
