#!/usr/bin/env bash
# Anonymous requests add a bounded amount to the log, whatever they send: 100,000 misses
# (GET /meeting with the meeting plugin off, GET /onvif/x, other paths nothing serves) from two
# loopback addresses, and 100 WHIP offers past the bound on sessions still connecting. Each
# hint is written once per address and kind; the offers turned away make one counted line. The
# log runs at debug level so the ONVIF hint is written at all. The access line of each request
# ("HTTP Request: ...") and the debug line of each connection are the lines every request and
# connection write by design, and are left out of the sum.
source "$(dirname "$0")/lib.sh"
need_python_module aiortc python3-aiortc

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
sed -i 's/^global:$/global:\n  log_level: debug/' "$cfg"
section_config "$cfg" webrtc "  max_sessions: 2\n  max_pending_sessions: 2"
printf 'meeting:\n  enable: false\n' >>"$cfg"
start_server "$cfg"
log="$E2E_TMP/server.log"

# The bytes of the log that are not access lines.
other_lines() { grep -v -e ' ostrivel::http::server: HTTP Request: ' -e ' ostrivel::http::server: New HTTP connection from ' "$log" || true; }
other_bytes() { other_lines | wc -c; }
# What the lines say, without their timestamps, with how often each was written.
said() { other_lines | sed -n "$1" | cut -c29- | sort | uniq -c | sort -rn | head -n 15; }
sleep 1
before="$(other_bytes)"
before_lines="$(other_lines | wc -l)"

# 100,000 misses, pipelined 50 at a time, 1,000 to a connection, from 127.0.0.1 and 127.0.0.2.
timeout 100 /usr/bin/python3 - "$HTTP_PORT" <<'PY' || fail "the flood client failed"
import re, socket, sys
port = int(sys.argv[1])
# GET /meeting goes to the admin pages (a path without a dot); other methods meet the hint.
asks = [b"GET /meeting", b"POST /meeting", b"DELETE /meeting/x", b"GET /onvif/x", b"GET /nothing/here", b"GET /a/b/c.txt"]
total, window, statuses = 100000, 50, {}
answered, conn = 0, 0
while answered < total:
    # Two source addresses in turn, each connection sending windows of pipelined requests.
    src = "127.0.0.%d" % (1 + conn % 2)
    conn += 1
    c = socket.socket()
    c.bind((src, 0))
    c.settimeout(10)
    c.connect(("127.0.0.1", port))
    data = b""
    for _ in range(20):
        n = min(window, total - answered)
        if n == 0:
            break
        c.sendall(b"".join(asks[(answered + i) % len(asks)] + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                           for i in range(n)))
        got = 0
        while got < n:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            data += chunk
            got = data.count(b"HTTP/1.1 ")
        for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", data):
            statuses[code.decode()] = statuses.get(code.decode(), 0) + 1
        answered += got
        data = b""
        if got < n:
            break
    c.close()
    if conn > 20000:
        sys.exit(f"{answered} answers after {conn} connections")
print("statuses:", statuses, "connections:", conn)
if statuses.get("404", 0) < total * 2 // 5:
    sys.exit(f"too few 404s: {statuses}")
PY
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended during the flood"
sleep 1
after_misses="$(other_bytes)"
after_misses_lines="$(other_lines | wc -l)"

# 100 WHIP offers at once: two are admitted (all the sessions there are), the others turned away with 503.
timeout 90 /usr/bin/python3 "$(dirname "$0")/webrtc_offer_flood.py" 127.0.0.1 "$HTTP_PORT" "$SERVER_PID" 100 3 \
  >"$E2E_TMP/flood.json" 2>"$E2E_TMP/flood.err" || { cat "$E2E_TMP/flood.err" >&2; fail "the offer flood failed"; }
grep -q '"503": 9[0-9]' "$E2E_TMP/flood.json" || fail "offers not turned away: $(cat "$E2E_TMP/flood.json")"
sleep 1
after_offers="$(other_bytes)"
stop_server

misses=$((after_misses - before))
offers=$((after_offers - after_misses))
echo "log growth: ${misses} bytes for 100,000 misses, ${offers} bytes for 100 WHIP offers"
said "$((before_lines + 1)),${after_misses_lines}p" | cut -c1-160
[ "$(grep -c 'HTTP 404: no plugin prefix matched this path' "$log")" -le 10 ] || fail "meeting hint per request"
[ "$(grep -c "ONVIF path '/onvif/x' not matched" "$log")" -le 10 ] || fail "ONVIF hint per request"
[ "$(grep -c 'WebRTC turned away' "$log")" -le 2 ] || fail "refused offers per offer"
# Ten addresses' hints (each line ~300 bytes with its prefixes) and two sessions' lines.
[ "$misses" -le 8192 ] || fail "100,000 misses added $misses bytes: $(said "$((before_lines + 1)),${after_misses_lines}p")"
[ "$offers" -le 8192 ] || fail "100 offers added $offers bytes: $(said "$((after_misses_lines + 1)),\$p")"
echo "PASS: anonymous misses and offers leave a bounded log"
