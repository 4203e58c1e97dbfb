#!/usr/bin/env bash
# A camera that has dropped out of the registry is not re-made by a keepalive: sipp from
# 127.0.0.1 registers 34020000001320000001 and falls silent until the heartbeat monitor removes
# it; a keepalive in its name from 127.0.0.7 then gets 404 and makes no device (no row, no API
# entry); the real camera's own keepalive gets 404 too, until it registers again (200), after
# which its keepalive gets 200 and the row holds 127.0.0.1.
source "$(dirname "$0")/lib.sh"
command -v sipp >/dev/null || { echo "SKIP: sipp (sip-tester) not installed"; exit 77; }
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 shell missing"; exit 77; }
python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.7", 0))' 2>/dev/null ||
  { echo "SKIP: cannot bind 127.0.0.7"; exit 77; }

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" gb28181 "  heartbeat_timeout: 1
  download_storage_path: \"$E2E_TMP/downloads\""
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
peers="$(cd "$(dirname "$0")/peers" && pwd)"
db="$E2E_TMP/test.db"
api="http://127.0.0.1:$HTTP_PORT/gb28181/api"
dev=34020000001320000001

register='  <send retrans="500"><![CDATA[
REGISTER sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:'$dev'@3402000000>;tag=[pid]r[call_number]
To: <sip:'$dev'@3402000000>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:'$dev'@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="200"/>'
keepalive() {  # keepalive <expected answer>
  cat <<XML
  <send retrans="500"><![CDATA[
MESSAGE sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:${dev}@3402000000>;tag=[pid]k[call_number]
To: <sip:34020000002000000001@3402000000>
Call-ID: [call_id]
CSeq: 2 MESSAGE
Max-Forwards: 70
Content-Type: Application/MANSCDP+xml
Content-Length: [len]

<?xml version="1.0" encoding="GB2312"?>
<Notify>
<CmdType>Keepalive</CmdType>
<SN>2</SN>
<DeviceID>${dev}</DeviceID>
<Status>OK</Status>
</Notify>
]]></send>
  <recv response="$1"/>
XML
}
scenario() {  # scenario <file> <steps...>
  local file="$1"
  shift
  { echo '<?xml version="1.0" encoding="ISO-8859-1" ?>'; echo '<scenario name="camera">'
    for step in "$@"; do echo "$step"; done; echo '</scenario>'; } >"$file"
}
sip() {  # sip <scenario> <source ip> <what>
  (cd "$E2E_TMP" && timeout 20 sipp "127.0.0.1:$SIP_PORT" -sf "$1" -oocsf "$peers/gb28181_answer.xml" -i "$2" \
    -p "$(free_udp_port)" -m 1 -timeout 10s -nostdin -t u1 >"$E2E_TMP/sipp.out" 2>&1) ||
    { tail -20 "$E2E_TMP/sipp.out"; fail "$3"; }
}
row() { sqlite3 "$db" "select device_id,ip,status from gb28181_devices" 2>/dev/null || echo busy; }
devices() { curl -s "$api/devices"; }

scenario "$E2E_TMP/register.xml" "$register"
sip "$E2E_TMP/register.xml" 127.0.0.1 "the camera's REGISTER was not answered 200"
wait_for_log "$E2E_TMP/server.log" "Device $dev registered successfully" 5 || fail "camera did not register"
# Silent from here: offline after 1 s, removed at the monitor's tick once five time-outs are over.
wait_for_log "$E2E_TMP/server.log" "Device $dev removed after extended offline period" 30 || fail "device never removed"
for _ in $(seq 1 30); do [ -z "$(row)" ] && break; sleep 0.1; done
[ -z "$(row)" ] || fail "row left after the removal: '$(row)'"

scenario "$E2E_TMP/keep404.xml" "$(keepalive 404)"
sip "$E2E_TMP/keep404.xml" 127.0.0.7 "the keepalive from 127.0.0.7 was not answered 404"
sleep 0.5
[ -z "$(row)" ] || fail "a keepalive from 127.0.0.7 made a row: '$(row)'"
devices | grep -q "$dev" && fail "a keepalive from 127.0.0.7 made a device: $(devices)"
grep -q "auto-registering" "$E2E_TMP/server.log" && fail "a keepalive registered the device"
grep -q "MESSAGE from unregistered device $dev at 127.0.0.7:[0-9]* refused" "$E2E_TMP/server.log" ||
  fail "no warning for the refused keepalive"

# The real camera's keepalive alone does not bring it back either.
sip "$E2E_TMP/keep404.xml" 127.0.0.1 "the camera's keepalive before REGISTER was not answered 404"
[ -z "$(row)" ] || fail "a keepalive before REGISTER made a row: '$(row)'"

scenario "$E2E_TMP/back.xml" "$register" "$(keepalive 200)"
sip "$E2E_TMP/back.xml" 127.0.0.1 "the camera's REGISTER and keepalive were not answered 200"
for _ in $(seq 1 30); do [ "$(row)" = "$dev|127.0.0.1|online" ] && break; sleep 0.1; done
[ "$(row)" = "$dev|127.0.0.1|online" ] || fail "device row after REGISTER: '$(row)'"
stop_server TERM
echo ok
