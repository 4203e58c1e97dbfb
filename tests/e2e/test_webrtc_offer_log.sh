#!/usr/bin/env bash
# Bad WHEP and WHIP offers from one address add a bounded amount to the log: COUNT offers (a body
# that is no SDP, a play of a stream that does not exist, a publication without video), pipelined
# over keep-alive connections, each answered 400, write their lines once per kind and address,
# then count them. The access line of each request and the debug line of each connection are
# left out of the sum, as every request writes them by design. A good viewer after the flood still
# gets its session.
#   COUNT=100000 bash tests/e2e/test_webrtc_offer_log.sh   (the default is 20,000)
source "$(dirname "$0")/lib.sh"
COUNT="${COUNT:-20000}"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
log="$E2E_TMP/server.log"
other_lines() { grep -v -e ' ostrivel::http::server: HTTP Request: ' -e ' ostrivel::http::server: New HTTP connection from ' "$log" || true; }
other_bytes() { other_lines | wc -c; }
sleep 1
before="$(other_bytes)"
before_lines="$(other_lines | wc -l)"
all_before="$(wc -c <"$log")"

timeout 170 /usr/bin/python3 - "$HTTP_PORT" "$COUNT" <<'PY' || fail "the offer client failed"
import re, socket, sys, time
port, total = int(sys.argv[1]), int(sys.argv[2])
video_less = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
              "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 " + ":".join(["AB"] * 32) +
              "\r\na=setup:actpass\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n")
asks = [("/webrtc/play/live/none", "not an offer"), ("/webrtc/play/live/missing", video_less),
        ("/webrtc/push/live/novideo", video_less)]
def req(i):
    path, body = asks[i % len(asks)]
    b = body.encode()
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
            f"Content-Length: {len(b)}\r\n\r\n").encode() + b
statuses, answered, conn, window = {}, 0, 0, 50
started = time.monotonic()
while answered < total:
    conn += 1
    c = socket.create_connection(("127.0.0.1", port), timeout=20)
    for _ in range(20):
        n = min(window, total - answered)
        if n == 0:
            break
        c.sendall(b"".join(req(answered + i) for i in range(n)))
        data, got = b"", 0
        while got < n:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            data += chunk
            got = data.count(b"HTTP/1.1 ")
        for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", data):
            statuses[code.decode()] = statuses.get(code.decode(), 0) + 1
        answered += got
        if got < n:
            break
    c.close()
    if conn > total:
        sys.exit(f"{answered} answers after {conn} connections")
print(f"statuses: {statuses} connections: {conn} in {time.monotonic() - started:.1f} s")
if statuses.get("400", 0) != total:
    sys.exit(f"not every offer answered 400: {statuses}")
PY
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended during the flood"
sleep 1
after="$(other_bytes)"
all_after="$(wc -c <"$log")"
grown=$((after - before))
echo "log growth for $COUNT bad offers: $grown bytes beyond the access lines ($((all_after - all_before)) bytes with them)"
other_lines | sed -n "$((before_lines + 1)),\$p" | cut -c29- | sort | uniq -c | sort -rn | head -n 12 | cut -c1-160
[ "$grown" -le 4096 ] || fail "$COUNT bad offers added $grown bytes to the log"
for text in "WHEP offer processing failed for live/none: " "WHEP offer processing failed for live/missing: " \
  "WHIP offer processing failed for live/novideo: "; do
  grep -qF "$text" "$log" || fail "no \"$text\" line at all"
done

# A good viewer afterwards: a publisher over RTMP and an aiortc WHEP viewer that connects.
if /usr/bin/python3 -c "import aiortc" 2>/dev/null; then
  publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/good" 20
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/good" 15 || fail "RTMP stream not up"
  timeout 30 /usr/bin/python3 "$(dirname "$0")/webrtc_whep_nack.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/good" 4 \
    >"$E2E_TMP/viewer.log" 2>&1 || { cat "$E2E_TMP/viewer.log" >&2; fail "the viewer after the flood failed"; }
  frames="$(sed -n 's/.* frames=\([0-9]*\).*/\1/p' "$E2E_TMP/viewer.log")"
  [ "${frames:-0}" -ge 25 ] || fail "the viewer after the flood decoded ${frames:-0} frames"
fi
stop_server
echo "PASS: bad offers leave a bounded log"
