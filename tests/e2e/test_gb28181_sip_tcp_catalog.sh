#!/usr/bin/env bash
# SIP over TCP with a camera's large Catalog: sipp registers, then sends a 20 KiB Catalog MESSAGE (far above one
# 4 KiB read, so its body arrives over many reads) and then a keepalive on the same connection;
# both are answered 200, and the catalogue's channels are what the channel list route shows.
source "$(dirname "$0")/lib.sh"
command -v sipp >/dev/null || { echo "SKIP: sipp (sip-tester) not installed"; exit 77; }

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
SIP_PORT="$(free_port)"
gb_section "$E2E_TMP/config.yaml" "gb28181:
  download_storage_path: \"$E2E_TMP/downloads\"
  sip:
    - lan_ip: 127.0.0.1
      port: $SIP_PORT
      network: tcp
"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
api="http://127.0.0.1:$HTTP_PORT/gb28181/api"
dev=34020000001320000001

# The scenario: the Catalog (120 channels, about 20 KiB of XML) and then a keepalive.
/usr/bin/python3 - "$E2E_TMP/tcp_catalog.xml" "$dev" <<'PY'
import sys
path, dev = sys.argv[1], sys.argv[2]
items = "".join(
    f"<Item>\n<DeviceID>3402000000131{i:07d}</DeviceID>\n<Name>Camera {i:03d} at the north gate, lane {i % 7}</Name>\n"
    f"<Manufacturer>Test</Manufacturer>\n<Model>IPC</Model>\n<Owner>Owner</Owner>\n<CivilCode>3402000000</CivilCode>\n"
    f"<Address>Address {i}</Address>\n<Parental>0</Parental>\n<ParentID>{dev}</ParentID>\n<SafetyWay>0</SafetyWay>\n"
    f"<RegisterWay>1</RegisterWay>\n<Secrecy>0</Secrecy>\n<Status>{'ON' if i % 2 else 'OFF'}</Status>\n</Item>\n"
    for i in range(1, 121))
body = (f'<?xml version="1.0" encoding="GB2312"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>17</SN>\n'
        f'<DeviceID>{dev}</DeviceID>\n<SumNum>120</SumNum>\n<DeviceList Num="120">\n{items}</DeviceList>\n</Response>\n')
assert len(body) > 20 * 1024, len(body)
keep = (f'<?xml version="1.0" encoding="GB2312"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>18</SN>\n'
        f'<DeviceID>{dev}</DeviceID>\n<Status>OK</Status>\n</Notify>\n')
def message(cseq, text):
    return f"""  <send><![CDATA[
MESSAGE sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:{dev}@3402000000>;tag=[pid]cat{cseq}
To: <sip:34020000002000000001@3402000000>
Call-ID: [call_id]
CSeq: {cseq} MESSAGE
Max-Forwards: 70
Content-Type: Application/MANSCDP+xml
Content-Length: [len]

{text}]]></send>
  <recv response="200"/>
"""
# Only a registered camera's MESSAGEs are taken: it registers on the same connection first.
register = f"""  <send><![CDATA[
REGISTER sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:{dev}@3402000000>;tag=[pid]reg
To: <sip:{dev}@3402000000>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:{dev}@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="200"/>
"""
open(path, "w").write('<?xml version="1.0" encoding="ISO-8859-1" ?>\n<scenario name="tcp catalog">\n'
                      + register + message(2, body) + message(3, keep) + "</scenario>\n")
PY
timeout 30 sipp "127.0.0.1:$SIP_PORT" -sf "$E2E_TMP/tcp_catalog.xml" -oocsf "$(dirname "$0")/peers/gb28181_answer.xml" -t t1 -i 127.0.0.1 -p "$(free_port)" -m 1 -timeout 20s \
  -nostdin >"$E2E_TMP/sipp.out" 2>&1 || { tail -20 "$E2E_TMP/sipp.out"; fail "sipp over TCP: a MESSAGE went unanswered"; }

channels="$(curl -s "$api/devices/$dev/channels")"
python3 - "$channels" <<'PY' || fail "channel list: $channels"
import json, sys
data = json.loads(sys.argv[1])["data"]
ids = [c["channelId"] for c in data]
assert len(ids) == 120, len(ids)
assert ids[0] == "34020000001310000001" and ids[-1] == "34020000001310000120", (ids[0], ids[-1])
assert data[0]["status"] == "Online" and data[1]["status"] == "Offline", data[:2]
PY
stop_server TERM
echo ok
