#!/usr/bin/python3
# A stand-in for cameras answering WS-Discovery on loopback (unicast, no group): checks the one
# Probe it receives (722 bytes, a version-4 uuid: MessageID, the NetworkVideoTransmitter type) and
# answers it twice for one camera, once for another camera under the prefix "wsdd" (from that
# camera's own address, 127.0.0.2), once from the first camera naming a service on 127.0.0.4, once
# relating to another Probe and once with junk. Prints "probe ok" or "probe bad: <why>".
#   wsd_stub.py <port> <xaddr-port>
import re
import socket
import sys

port, xport = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
s.settimeout(20)
print("stub ready", flush=True)
data, peer = s.recvfrom(65535)
text = data.decode()
m = re.search(r"<w:MessageID>(uuid:([0-9a-f-]{36}))</w:MessageID>", text)
problems = []
if len(data) != 722:
    problems.append("size %d" % len(data))
if not m or not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", m.group(2)):
    problems.append("MessageID")
if "<d:Types>dn:NetworkVideoTransmitter</d:Types>" not in text:
    problems.append("Types")
mid = m.group(1) if m else "uuid:none"


def answer(prefix, relates, xaddr):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
            'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:%s="http://schemas.xmlsoap.org/ws/2005/04/discovery"><SOAP-ENV:Header>'
            '<wsa:RelatesTo>%s</wsa:RelatesTo></SOAP-ENV:Header><SOAP-ENV:Body><%s:ProbeMatches><%s:ProbeMatch>'
            '<%s:Types>dn:NetworkVideoTransmitter</%s:Types><%s:Scopes>onvif://www.onvif.org/name/cam</%s:Scopes>'
            '<%s:XAddrs>%s</%s:XAddrs></%s:ProbeMatch></%s:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % ((prefix, relates) + (prefix,) * 6 + (prefix, xaddr, prefix, prefix, prefix))).encode()


first = "http://127.0.0.1:%d/onvif/device_service" % xport
second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
second.bind(("127.0.0.2", 0))
for sender, reply in ((s, answer("d", mid, first)), (s, answer("d", mid, first)),
                      (second, answer("wsdd", mid, "http://127.0.0.2:%d/onvif/device_service" % xport)),
                      (s, answer("d", mid, "http://127.0.0.4:%d/onvif/device_service" % xport)),
                      (s, answer("d", "uuid:00000000-0000-4000-8000-000000000000", "http://127.0.0.3/onvif/device_service")),
                      (s, b"\xff\xfe junk")):
    sender.sendto(reply, peer)
print("probe ok" if not problems else "probe bad: " + ", ".join(problems), flush=True)
