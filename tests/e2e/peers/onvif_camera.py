#!/usr/bin/python3
# A stand-in ONVIF camera for end-to-end tests: answers GetCapabilities, GetProfiles and
# GetStreamUri over SOAP 1.2 on loopback, each only with a valid WS-Security PasswordDigest of
# the given user and password (a SOAP fault otherwise). Logs "digest ok <operation>" per request.
#   onvif_camera.py <bind-ip> <port> <user> <password> <rtsp-uri>
import base64
import hashlib
import http.server
import re
import sys

BIND, PORT, USER, PASSWORD, RTSP = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ENV = ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
       'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
       'xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>%s</env:Body></env:Envelope>')
FAULT = ('<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>'
         '<env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason></env:Fault>')


def tag(body, name):
    m = re.search(r"<(?:\w+:)?%s\b([^>]*)>([^<]*)</(?:\w+:)?%s>" % (name, name), body)
    return (m.group(1), m.group(2)) if m else (None, None)


def check_digest(body):
    _, user = tag(body, "Username")
    ptype, digest = tag(body, "Password")
    _, nonce = tag(body, "Nonce")
    _, created = tag(body, "Created")
    if user != USER or not ptype or "PasswordDigest" not in ptype or not nonce or not created:
        return "missing or wrong UsernameToken"
    want = base64.b64encode(hashlib.sha1(base64.b64decode(nonce) + created.encode() + PASSWORD.encode()).digest()).decode()
    return None if want == digest else "digest mismatch"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        op = next((o for o in ("GetCapabilities", "GetProfiles", "GetStreamUri") if "<trt:%s" % o in body or "<tds:%s" % o in body), None)
        problem = check_digest(body) if op else "unknown operation"
        if problem:
            print("refused %s: %s" % (op, problem), flush=True)
            return self.reply(400, ENV % (FAULT % "Sender not Authorized"))
        print("digest ok %s" % op, flush=True)
        if op == "GetCapabilities":
            return self.reply(200, ENV % ('<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>'
                                          'http://%s:%d/onvif/media_service</tt:XAddr></tt:Media></tds:Capabilities>'
                                          '</tds:GetCapabilitiesResponse>' % (BIND, PORT)))
        if op == "GetProfiles":
            if self.path != "/onvif/media_service":
                return self.reply(400, ENV % (FAULT % "wrong service"))
            return self.reply(200, ENV % '<trt:GetProfilesResponse><trt:Profiles token="main" fixed="true">'
                                          '<tt:Name>main</tt:Name></trt:Profiles></trt:GetProfilesResponse>')
        if "<trt:ProfileToken>main</trt:ProfileToken>" not in body or "RTP-Unicast" not in body or ">RTSP<" not in body:
            return self.reply(400, ENV % (FAULT % "bad stream setup"))
        return self.reply(200, ENV % ('<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>'
                                      '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri>'
                                      '</trt:GetStreamUriResponse>' % RTSP))

    def reply(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((BIND, PORT), Handler)
print("onvif camera ready", flush=True)
server.serve_forever()
