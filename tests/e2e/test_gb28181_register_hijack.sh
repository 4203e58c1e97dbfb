#!/usr/bin/env bash
# Without a password a registered camera keeps its id: sipp from 127.0.0.1 registers
# 34020000001320000001; a second sipp from 127.0.0.7 registering the same id gets 403; the first
# camera's keepalive afterwards still gets 200 and the device's row keeps ip 127.0.0.1.
source "$(dirname "$0")/lib.sh"
command -v sipp >/dev/null || { echo "SKIP: sipp (sip-tester) not installed"; exit 77; }
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 shell missing"; exit 77; }
python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.7", 0))' 2>/dev/null ||
  { echo "SKIP: cannot bind 127.0.0.7"; exit 77; }

# The gb28181 section of this test, with its own free SIP port, in place of any the shared
# configuration writer may have put there.
gb_section() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + "\n" + section)
PY
}

write_config "$E2E_TMP/config.yaml"
SIP_PORT="$(free_udp_port)"
gb_section "$E2E_TMP/config.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP_PORT
"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
peers="$(cd "$(dirname "$0")/peers" && pwd)"
dev=34020000001320000001

scenario() {  # scenario <file> <expected REGISTER answer> <then, after a pause, a keepalive: yes|no>
  local keep=""
  [ "$3" = yes ] && keep='
  <pause milliseconds="3000"/>
  <send retrans="500"><![CDATA[
MESSAGE sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:'$dev'@3402000000>;tag=[pid]k[call_number]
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
<DeviceID>'$dev'</DeviceID>
<Status>OK</Status>
</Notify>
]]></send>
  <recv response="200"/>'
  cat >"$1" <<XML
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register">
  <send retrans="500"><![CDATA[
REGISTER sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:${dev}@3402000000>;tag=[pid]dev[call_number]
To: <sip:${dev}@3402000000>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:${dev}@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="$2"/>
${keep}
</scenario>
XML
}
# The camera registers, pauses while the intruder tries (3 s), then sends its keepalive.
scenario "$E2E_TMP/camera.xml" 200 yes
scenario "$E2E_TMP/intruder.xml" 403 no

(cd "$E2E_TMP" && timeout 30 sipp "127.0.0.1:$SIP_PORT" -sf "$E2E_TMP/camera.xml" -oocsf "$peers/gb28181_answer.xml" \
  -i 127.0.0.1 -p "$(free_udp_port)" -m 1 -timeout 20s -nostdin -t u1 >"$E2E_TMP/camera.out" 2>&1; echo $? >"$E2E_TMP/camera.rc") &
track $!
wait_for_log "$E2E_TMP/server.log" "Device $dev registered successfully" 10 || fail "camera did not register"
timeout 20 sipp "127.0.0.1:$SIP_PORT" -sf "$E2E_TMP/intruder.xml" -i 127.0.0.7 -p "$(free_udp_port)" -m 1 -timeout 10s -nostdin -t u1 \
  >"$E2E_TMP/intruder.out" 2>&1 || { tail -20 "$E2E_TMP/intruder.out"; fail "the intruder's REGISTER was not refused with 403"; }
grep -q "REGISTER for device $dev from 127.0.0.7:[0-9]* refused: it is registered from 127.0.0.1:" "$E2E_TMP/server.log" ||
  fail "no warning naming the device and both addresses"
for _ in $(seq 1 100); do [ -s "$E2E_TMP/camera.rc" ] && break; sleep 0.1; done
[ "$(cat "$E2E_TMP/camera.rc" 2>/dev/null)" = 0 ] || { tail -20 "$E2E_TMP/camera.out"; fail "the camera's keepalive was not answered 200"; }

row=""
for _ in $(seq 1 30); do
  row="$(sqlite3 "$E2E_TMP/test.db" "select device_id,ip,status from gb28181_devices" 2>/dev/null || true)"
  [ "$row" = "$dev|127.0.0.1|online" ] && break
  sleep 0.1
done
[ "$row" = "$dev|127.0.0.1|online" ] || fail "device row: '$row'"
stop_server TERM
echo ok
