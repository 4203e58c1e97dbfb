#!/usr/bin/env bash
# Bodies are read whole before a route's handler sees them: anonymous clients that each send most
# of a 16 MB body and then wait hold no more than the server's budget for bodies. Past one
# address's share (one largest body) the next is refused with 503 and closed, another
# address is still served, and the memory comes back once the senders go.
source "$(dirname "$0")/lib.sh"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
sleep 0.5
before="$(rss_kb)"

/usr/bin/python3 - "$HTTP_PORT" "$E2E_TMP/flood.ready" "$E2E_TMP/flood.stop" "$E2E_TMP/flood.out" <<'PY' &
import os, socket, sys, threading, time
port, ready, stop, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
size = 16 * 1024 * 1024 - 1
chunk = b"x" * 65536
held, refused = [], []
def one():
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    # A request the route's guard lets in (its own Host with the port): the budget is what refuses.
    s.sendall(b"POST /api/config/save HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % (port, size))
    left = size - 1  # all but the last byte: the server holds the body and waits for it
    try:
        while left > 0:
            k = min(left, len(chunk))
            s.sendall(chunk[:k])
            left -= k
        held.append(s)
    except OSError:
        s.settimeout(2)
        try:
            refused.append(s.recv(200).split(b"\r\n")[0].decode())
        except OSError:
            refused.append("reset")
threads = [threading.Thread(target=one) for _ in range(12)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "w") as f:
    f.write("%d\n" % len(held))
    f.write("\n".join(refused) + "\n")
open(ready, "w").close()
deadline = time.time() + 30
while not os.path.exists(stop) and time.time() < deadline:
    time.sleep(0.1)
PY
flood=$!
track "$flood"
for ((i = 0; i < 300; i++)); do [ -f "$E2E_TMP/flood.ready" ] && break; sleep 0.1; done
[ -f "$E2E_TMP/flood.ready" ] || fail "the flood did not finish sending"
# The refused bodies' pages go back to the system within the allocator's decay time (2 s).
sleep 3
peak="$(rss_kb)"
held="$(head -1 "$E2E_TMP/flood.out")"
# Served from another address meanwhile: the route's own answer, not the budget's refusal.
code="$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.2 -X POST -H 'Content-Type: application/json' \
  --data-binary @<(head -c 1000000 /dev/zero | tr '\0' ' ') "http://127.0.0.1:${HTTP_PORT}/api/config/save" || true)"
touch "$E2E_TMP/flood.stop"
wait "$flood" 2>/dev/null || true
sleep 4
after="$(rss_kb)"
echo "RSS before ${before} kB, with 12 large bodies waiting ${peak} kB (${held} fully sent), after ${after} kB; other address: ${code}"
grep -q "503" "$E2E_TMP/flood.out" || fail "no body was refused: $(cat "$E2E_TMP/flood.out")"
(( peak - before <= 100 * 1024 )) || fail "RSS grew by $(( (peak - before) / 1024 )) MB"
(( after - before <= 30 * 1024 )) || fail "RSS stayed $(( (after - before) / 1024 )) MB above where it was"
[ "$code" != 503 ] && [ "$code" != 000 ] || fail "another address was refused: $code"
stop_server
echo "PASS"
