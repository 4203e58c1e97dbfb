#!/usr/bin/env bash
# A registered camera without credentials that sends 100 INVITEs of its own, each with a new
# Call-ID: no more of them take a media port than the per-device bound (the rest are answered 486),
# the refusals and the INVITEs add a line or two to the log, not one each, a BYE gives a port back,
# and the camera's live start through the REST API still gets its port and its session.
source "$(dirname "$0")/lib.sh"
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000078
PER_DEVICE=3

write_config "$E2E_TMP/config.yaml"
base=$(( 30000 + (RANDOM % 1500) * 20 ))
/usr/bin/python3 - "$E2E_TMP/config.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  rtp_port_min: $base
  rtp_port_max: $((base + 19))
  max_sessions_per_device: $PER_DEVICE
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP_PORT
      network: udp
" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + "\n" + section)
PY
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
log_before="$(wc -l <"$E2E_TMP/server.log")"
timeout 60 /usr/bin/python3 "$peers/gb_sip_invite.py" udp "$SIP_PORT" "$HTTP_PORT" "$dev" 100 "$base" "$((base + 19))" \
  >"$E2E_TMP/camera.out" 2>&1 || fail "the camera's steps: $(cat "$E2E_TMP/camera.out")"
cat "$E2E_TMP/camera.out"
line="$(grep '^own invites:' "$E2E_TMP/camera.out")" || fail "no INVITE figures"
accepted="$(echo "$line" | sed -n 's/.* 200=\([0-9]*\).*/\1/p')"
busy="$(echo "$line" | sed -n 's/.* 486=\([0-9]*\).*/\1/p')"
ports="$(echo "$line" | sed -n 's/.* ports=\([0-9]*\).*/\1/p')"
[ "$accepted" = "$PER_DEVICE" ] || fail "$accepted of 100 INVITEs answered 200 (bound $PER_DEVICE)"
[ "$busy" = $((100 - PER_DEVICE)) ] || fail "$busy INVITEs answered 486"
[ "$ports" -le "$PER_DEVICE" ] || fail "100 INVITEs took $ports ports of the range (bound $PER_DEVICE)"
grep -q "Session established" "$E2E_TMP/server.log" || fail "the live start's session was not established"
# A line per kind and address, not one per INVITE.
for text in "Handling INVITE from" "refused: its media sessions are at max_sessions_per_device"; do
  n="$(tail -n +"$log_before" "$E2E_TMP/server.log" | grep -c "$text")"
  [ "$n" -le 1 ] || fail "\"$text\" written $n times"
done
grep -q "refused: its media sessions are at max_sessions_per_device" "$E2E_TMP/server.log" || fail "no line for the refusals"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
