#!/usr/bin/python3
"""A GB28181 camera over SIP/UDP or SIP/TCP that registers, sends its own INVITE with a PS SDP,
then asks the server's REST API for its live video and answers the server's INVITE.

  gb_sip_invite.py <udp|tcp> <sip port> <http port> <device id> [<invites> <rtp port min> <rtp port max>]

With a count of invites, the camera sends that many INVITEs of its own (new Call-IDs) before the
live start, prints how many were answered 200 and 486 and how many UDP ports of the RTP range are
bound then, hangs up one accepted call with a BYE and checks that a further INVITE is answered 200.

Before the real registration it sends REGISTERs whose Expires cannot be read and expects 200
for each (the default hour). It answers every request of the server (queries, its REGISTER) with 200 and prints
one line per step; it exits 0 when every step got the answer it expects.
"""
import json
import random
import re
import socket
import sys
import threading
import time
import urllib.request

transport, sip_port, http_port, dev = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
invites = int(sys.argv[5]) if len(sys.argv) > 5 else 1
rtp_range = (int(sys.argv[6]), int(sys.argv[7])) if len(sys.argv) > 7 else None
server = ("127.0.0.1", sip_port)
word = transport.upper()

if transport == "tcp":
    sock = socket.create_connection(server, timeout=10)
else:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10)
local_port = sock.getsockname()[1]
stream = b""


def send(text):
    data = text.replace("\n", "\r\n").encode()
    if transport == "tcp":
        sock.sendall(data)
    else:
        sock.sendto(data, server)


def recv_message(deadline):
    """The next whole SIP message (head text, body text), or None at the deadline."""
    global stream
    while True:
        if transport == "tcp":
            end = stream.find(b"\r\n\r\n")
            if end >= 0:
                head = stream[:end].decode(errors="replace")
                m = re.search(r"(?im)^content-length:\s*(\d+)", head)
                n = int(m.group(1)) if m else 0
                if len(stream) >= end + 4 + n:
                    body = stream[end + 4:end + 4 + n].decode(errors="replace")
                    stream = stream[end + 4 + n:]
                    return head, body
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        if transport == "tcp":
            if not data:
                raise SystemExit("FAIL: the server closed the connection")
            stream += data
        else:
            text = data.decode(errors="replace")
            head, _, body = text.partition("\r\n\r\n")
            return head, body


def header(head, name):
    m = re.search(r"(?im)^" + re.escape(name) + r":\s*(.*?)\s*$", head)
    return m.group(1) if m else ""


def answer(head, body_text="", extra=""):
    """200 OK to a request of the server."""
    lines = [l for l in head.split("\r\n")[1:] if re.match(r"(?i)(via|from|to|call-id|cseq):", l)]
    fixed = []
    for l in lines:
        if l.lower().startswith("to:") and ";tag=" not in l:
            l += ";tag=cam%d" % random.randint(1, 1 << 30)
        fixed.append(l)
    ctype = "Content-Type: application/sdp\n" if body_text else ""
    send("SIP/2.0 200 OK\n" + "\n".join(fixed) + "\n" + extra + ctype +
         "Content-Length: %d\n\n" % len(body_text.replace("\n", "\r\n")) + body_text)


def request(method, call_id, cseq, extra="", body_text=""):
    branch = "z9hG4bK%d" % random.randint(1, 1 << 40)
    ctype = "Content-Type: application/sdp\n" if body_text else ""
    send(f"{method} sip:34020000002000000001@3402000000 SIP/2.0\n"
         f"Via: SIP/2.0/{word} 127.0.0.1:{local_port};rport;branch={branch}\n"
         f"From: <sip:{dev}@3402000000>;tag=dev{cseq}\n"
         f"To: <sip:34020000002000000001@3402000000>\n"
         f"Call-ID: {call_id}\nCSeq: {cseq} {method}\n"
         f"Contact: <sip:{dev}@127.0.0.1:{local_port}>\nMax-Forwards: 70\n{extra}{ctype}"
         f"Content-Length: {len(body_text.replace(chr(10), chr(13) + chr(10)))}\n\n{body_text}")


def final_answer(call_id, seconds=5):
    """The status of the server's final answer to our request `call_id`; the server's own
    requests that arrive meanwhile are answered 200."""
    deadline = time.monotonic() + seconds
    while True:
        got = recv_message(deadline)
        if got is None:
            return None, None
        head, body = got
        if head.startswith("SIP/2.0 "):
            code = int(head.split()[1])
            if header(head, "Call-ID") == call_id and code >= 200:
                return code, body
            continue
        answer(head)


def camera_sdp(port):
    return ("v=0\no=%s 0 0 IN IP4 127.0.0.1\ns=Play\nc=IN IP4 127.0.0.1\nt=0 0\n"
            "m=video %d RTP/AVP 96\na=sendonly\na=rtpmap:96 PS/90000\ny=0100000001\n" % (dev, port))


ok = True
# REGISTERs whose Expires cannot be read register for the default hour.
for i, value in enumerate(["-1", "abc", "1e300", "4294967296"]):
    cid = "bad-expires-%d" % i
    request("REGISTER", cid, 1, "Expires: %s\n" % value)
    code, _ = final_answer(cid)
    print("register expires=%s: %s" % (value, code), flush=True)
    ok &= code == 200

request("REGISTER", "reg-1", 1, "Expires: 3600\n")
code, _ = final_answer("reg-1")
print("register: %s" % code, flush=True)
ok &= code == 200

def own_invite(call_id):
    request("INVITE", call_id, 1, "Subject: %s:0,34020000002000000001:0\n" % dev, camera_sdp(30000))
    code, body = final_answer(call_id)
    if code == 200:
        request("ACK", call_id, 1)
    return code, body


def bound_rtp_ports():
    """UDP ports of the RTP range bound on this host (the server's receivers)."""
    ports = set()
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            port = int(line.split()[1].rsplit(":", 1)[1], 16)
            if rtp_range[0] <= port <= rtp_range[1]:
                ports.add(port)
    return len(ports)


if invites == 1:
    # The camera's own INVITE, with a PS offer.
    code, body = own_invite("own-invite-1")
    print("own invite: %s sdp=%s" % (code, "m=video" in (body or "")), flush=True)
    ok &= code == 200 and "m=video" in (body or "")
else:
    answers, accepted = {}, []
    for i in range(invites):
        cid = "own-invite-%d" % i
        code, _ = own_invite(cid)
        answers[code] = answers.get(code, 0) + 1
        if code == 200:
            accepted.append(cid)
    taken = bound_rtp_ports() if rtp_range else -1
    print("own invites: %s ports=%d" % (" ".join("%s=%d" % kv for kv in sorted(answers.items(), key=str)), taken),
          flush=True)
    # A call the camera ends gives its port back: one more INVITE is taken.
    bye_code = again = None
    if accepted:
        request("BYE", accepted[0], 2)
        bye_code, _ = final_answer(accepted[0])
        again, _ = own_invite("own-invite-after-bye")
    print("bye: %s then invite: %s" % (bye_code, again), flush=True)
    ok &= bye_code == 200 and again == 200

# Live start through the REST API: the server INVITEs the camera, which answers.
result = {}


def live_start():
    req = urllib.request.Request(
        "http://127.0.0.1:%d/gb28181/api/devices/%s/live/start" % (http_port, dev),
        data=json.dumps({"channelId": dev}).encode(), headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            result["code"] = r.status
    except urllib.error.HTTPError as e:
        result["code"] = e.code
    except Exception as e:  # the server went away
        result["code"] = repr(e)


t = threading.Thread(target=live_start)
t.start()
invited = acked = False
deadline = time.monotonic() + 15
while time.monotonic() < deadline and not (acked and not t.is_alive()):
    got = recv_message(min(deadline, time.monotonic() + 0.5))
    if got is None:
        continue
    head, body = got
    if head.startswith("SIP/2.0 "):
        continue
    method = head.split(" ", 1)[0]
    if method == "INVITE":
        invited = True
        answer(head, camera_sdp(30002), "Contact: <sip:%s@127.0.0.1:%d>\n" % (dev, local_port))
    elif method == "ACK":
        acked = True
    else:
        answer(head)
t.join()
print("live start: http=%s invited=%s acked=%s" % (result.get("code"), invited, acked), flush=True)
ok &= result.get("code") == 200 and invited and acked
sys.exit(0 if ok else 1)
