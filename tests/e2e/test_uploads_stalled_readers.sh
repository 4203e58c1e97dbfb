#!/usr/bin/env bash
# An uploaded file goes out from disk as the client takes it: 60 clients that ask for a 16 MB file
# and never read leave the server's memory within 50 MB of where it was, and curl still gets the
# file whole (same checksum) while they wait. The reply is what it was: 200, its type and cache
# line, the whole file whatever Range asks.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command sha256sum coreutils

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
mkdir -p "$E2E_TMP/uploads/media"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/uploads/media/big.mp4"
want="$(sha256sum <"$E2E_TMP/uploads/media/big.mp4" | cut -d' ' -f1)"
start_server "$cfg"
url="http://127.0.0.1:${HTTP_PORT}/uploads/media/big.mp4"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

# Warm the path once, so that the figure before counts what a served request keeps.
got="$(curl -s --max-time 20 "$url" | sha256sum | cut -d' ' -f1)"
[ "$got" = "$want" ] || fail "first download differs"
sleep 0.5
before="$(rss_kb)"

# 60 readers that send the request, then never read; a small receive buffer so the kernel holds
# little of the reply for them.
/usr/bin/python3 - "$HTTP_PORT" "$E2E_TMP/stalled.ready" "$E2E_TMP/stalled.stop" <<'PY' &
import os, socket, sys, time
port, ready, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
socks = []
for _ in range(60):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /uploads/media/big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
open(ready, "w").close()
deadline = time.time() + 40
while not os.path.exists(stop) and time.time() < deadline:
    time.sleep(0.1)
PY
readers=$!
track "$readers"
for ((i = 0; i < 100; i++)); do [ -f "$E2E_TMP/stalled.ready" ] && break; sleep 0.1; done
[ -f "$E2E_TMP/stalled.ready" ] || fail "stalled readers did not connect"
sleep 2
peak="$(rss_kb)"
# Served meanwhile, whole.
got="$(curl -s --max-time 20 "$url" | sha256sum | cut -d' ' -f1)"
[ "$got" = "$want" ] || fail "download beside the stalled readers differs"
after_dl="$(rss_kb)"
touch "$E2E_TMP/stalled.stop"
wait "$readers" 2>/dev/null || true
echo "RSS before ${before} kB, with 60 stalled readers ${peak} kB, after a download beside them ${after_dl} kB"
(( peak - before <= 50 * 1024 )) || fail "RSS grew by $(( (peak - before) / 1024 )) MB with 60 stalled readers"
(( after_dl - before <= 50 * 1024 )) || fail "RSS grew by $(( (after_dl - before) / 1024 )) MB"

# The reply's head as before: 200, the type by extension, the cache line, the whole length, and a
# Range header changes nothing.
head="$(curl -s -D - -o /dev/null -H 'Range: bytes=0-99' "$url" | tr -d '\r')"
grep -q '^HTTP/1.1 200' <<<"$head" || fail "ranged GET: $head"
grep -qi '^content-type: video/mp4$' <<<"$head" || fail "type: $head"
grep -qi '^cache-control: public, max-age=86400$' <<<"$head" || fail "cache line: $head"
grep -qi "^content-length: $((16 * 1024 * 1024))\$" <<<"$head" || fail "length: $head"
code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${HTTP_PORT}/uploads/media/none.mp4")"
[ "$code" = 404 ] || fail "missing file: $code"
stop_server
echo "PASS"
