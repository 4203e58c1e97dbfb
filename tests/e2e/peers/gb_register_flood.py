"""REGISTERs for new GB28181 device ids over UDP, as a flood from one address or as one device.
Usage: gb_register_flood.py <sip_port> <source_ip> <first_id> <count> [seconds_to_listen] [seconds_to_send]
Sends `count` REGISTERs (spread evenly over seconds_to_send when given) for the ids first_id, first_id+1, ... (20 digits) from one socket on
source_ip, then listens, and prints one JSON line: the datagrams and bytes sent and received, the
answers by status and the server's own requests by method and CmdType. Bounded in time."""
import json
import socket
import sys
import time

PORT, SOURCE, FIRST, COUNT = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
LISTEN = float(sys.argv[5]) if len(sys.argv) > 5 else 3.0
SPREAD = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((SOURCE, 0))
local = s.getsockname()[1]
sent = sent_bytes = 0
began = time.monotonic()
for i in range(COUNT):
    dev = f"{FIRST + i:020d}"
    msg = (f"REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP {SOURCE}:{local};rport;branch=z9hG4bK{i}\r\n"
           f"From: <sip:{dev}@3402000000>;tag={i}\r\nTo: <sip:{dev}@3402000000>\r\n"
           f"Call-ID: flood{i}@{SOURCE}\r\nCSeq: 1 REGISTER\r\nContact: <sip:{dev}@{SOURCE}:{local}>\r\n"
           f"Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n").encode()
    s.sendto(msg, ("127.0.0.1", PORT))
    sent += 1
    sent_bytes += len(msg)
    if SPREAD:
        time.sleep(max(0.0, began + SPREAD * (i + 1) / COUNT - time.monotonic()))
    elif i % 20 == 19:
        time.sleep(0.01)  # the server's receive buffer is not what is measured
sending = time.monotonic() - began
statuses, requests, got, got_bytes = {}, {}, 0, 0
s.settimeout(0.2)
end = time.monotonic() + LISTEN
while time.monotonic() < end:
    try:
        data = s.recv(65536)
    except socket.timeout:
        continue
    first = data.split(b"\r\n", 1)[0].decode(errors="replace")
    if not (first.startswith("SIP/2.0 ") or first.endswith(" SIP/2.0")):
        continue  # not SIP: a stray datagram of another program on the machine
    got += 1
    got_bytes += len(data)
    if first.startswith("SIP/2.0 "):
        code = first.split()[1]
        statuses[code] = statuses.get(code, 0) + 1
    else:
        kind = first.split()[0]
        if kind == "MESSAGE":
            body = data.split(b"\r\n\r\n", 1)[-1]
            kind += ":" + body.split(b"<CmdType>", 1)[-1].split(b"</CmdType>", 1)[0].decode(errors="replace")
        requests[kind] = requests.get(kind, 0) + 1
print(json.dumps({"sent": sent, "seconds": round(sending, 2), "sent_bytes": sent_bytes, "received": got, "received_bytes": got_bytes,
                  "statuses": statuses, "requests": requests}), flush=True)
