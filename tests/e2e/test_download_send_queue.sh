#!/usr/bin/env bash
# A download's kernel queue is bounded: 300 readers of a 2 MB upload from 10 addresses, each
# taking about 600 B/s, leave at most 1 MiB in each server socket's send queue (`ss -tnm`), not
# the whole file; a fast curl download beside them still gets the file whole at a rate within
# half of the one it had before them.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ss iproute2
need_command sha256sum coreutils
PY=/usr/bin/python3
READERS=300
MAX_QUEUE=$((1024 * 1024))

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
mkdir -p "$E2E_TMP/uploads/media"
head -c $((2 * 1000 * 1000)) /dev/urandom >"$E2E_TMP/uploads/media/clip.mp4"
head -c $((512 * 1024 * 1024)) /dev/zero >"$E2E_TMP/uploads/media/large.mp4"
want="$(sha256sum <"$E2E_TMP/uploads/media/clip.mp4" | cut -d' ' -f1)"
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/uploads/media"

rate() { curl -s -o /dev/null --max-time 30 -w '%{speed_download}' "$base/large.mp4" | cut -d. -f1; }
rate >/dev/null
alone="$(rate)"

"$PY" - "$HTTP_PORT" "$READERS" "$E2E_TMP/readers.ready" "$E2E_TMP/readers.stop" <<'PY' &
import os, socket, sys, time
port, count, ready, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
socks = []
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.3.%d" % (1 + i % 10), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /uploads/media/clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.setblocking(False)
    socks.append(s)
open(ready, "w").close()
# Each reader takes 60 bytes every 0.1 s.
deadline = time.time() + 50
while not os.path.exists(stop) and time.time() < deadline:
    for s in socks:
        try:
            s.recv(60)
        except (BlockingIOError, ConnectionError):
            pass
    time.sleep(0.1)
PY
readers=$!
track "$readers"
for ((i = 0; i < 200; i++)); do [ -f "$E2E_TMP/readers.ready" ] && break; sleep 0.1; done
[ -f "$E2E_TMP/readers.ready" ] || fail "the readers did not connect"
sleep 5

# The server's side of each reader's connection: its send queue.
ss -tnm state established "( sport = :${HTTP_PORT} )" >"$E2E_TMP/ss.txt"
read -r n most total < <(awk '$1 ~ /^[0-9]+$/ && $4 ~ /^127\.0\.3\./ {n++; q=$2; t+=q; if (q>m) m=q} END {print n+0, m+0, t+0}' \
  "$E2E_TMP/ss.txt")
echo "readers' sockets $n, largest send queue $most B, all $((total / 1024)) KiB"
(( n >= READERS * 9 / 10 )) || fail "only $n of $READERS readers are served"
(( most > 0 )) || fail "no reader's queue was filled: $(head -n 4 "$E2E_TMP/ss.txt")"
(( most <= MAX_QUEUE )) || fail "a reader's send queue holds $most bytes"

got="$(curl -s --max-time 20 "$base/clip.mp4" | sha256sum | cut -d' ' -f1)"
[ "$got" = "$want" ] || fail "the download beside the readers differs"
beside="$(rate)"
echo "large download alone $((alone / 1000000)) MB/s, beside the readers $((beside / 1000000)) MB/s"
(( beside * 2 >= alone )) || fail "the download beside the readers ran at $beside B/s, $alone B/s before"
touch "$E2E_TMP/readers.stop"
wait "$readers" 2>/dev/null || true
stop_server
echo "PASS"
