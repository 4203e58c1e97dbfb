#!/usr/bin/env bash
# Taking is playing, and a player's kernel queue is bounded. 50 RTMP players from 10 addresses,
# each reading 1 KiB a second of a ~2 Mbit/s ffmpeg stream, fill a door of 51 places beside the
# publisher: the server-side Send-Q of each stays under 1 MiB (`ss -tnm`); an ffmpeg player from
# another address plays within 5 s (a slow player gives way to it, as one not playing); a fast
# ffmpeg player of the same stream, let in the same way, copies it at a speed of about 1.0x.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ss iproute2
PY=/usr/bin/python3
CAP=51

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtmp "  max_connections: $CAP\n  max_connections_per_address: 5"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/slow"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440" -t 100 \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -maxrate 2M -bufsize 1M -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
PUBLISH_PID=$!
track "$PUBLISH_PID"
wait_for_stream "$url" 15 || fail "the stream did not start"
sleep 1

# 5 players from each of 10 addresses, reading 1 KiB a second each.
"$PY" - "$RTMP_PORT" "$(dirname "$0")" >"$E2E_TMP/slow.log" 2>&1 <<'PYEOF' &
import socket, sys, time
sys.path.insert(0, sys.argv[2])
import rtmp_peer as rp
conns = []
for a in range(10):
    for k in range(5):
        c = rp.Conn("127.0.0.1", int(sys.argv[1]), "127.0.30.%d" % (1 + a))
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        rp.connect(c, "live")
        c.command("play", 3, rp.amf_str("slow"), msid=1, csid=8)
        c.s.setblocking(False)
        conns.append(c)
print("slow", len(conns), flush=True)
end = time.time() + 80
while time.time() < end and conns:
    for c in list(conns):
        try:
            d = c.s.recv(1024)
            if not d:
                conns.remove(c)
        except BlockingIOError:
            pass
        except OSError:
            conns.remove(c)
    print("open", len(conns), flush=True)
    time.sleep(1)
PYEOF
track $!
wait_for_log "$E2E_TMP/slow.log" "slow 50" 20 || fail "the slow players did not start: $(tail -n 3 "$E2E_TMP/slow.log")"
# Their sockets fill within a few seconds; then they take next to nothing.
sleep 8

# Server-side Send-Q of the slow players' connections.
ss -tnm state established "( sport = :$RTMP_PORT )" >"$E2E_TMP/ss.txt"
read -r n total biggest < <(awk '$4 ~ /^127\.0\.30\./ { n++; t += $2; if ($2 > m) m = $2 } END { print n + 0, t + 0, m + 0 }' "$E2E_TMP/ss.txt")
echo "slow players: $n connections, Send-Q $total bytes in all, $biggest at most"
[ "$n" -ge 45 ] || fail "only $n slow players are connected"
[ "$biggest" -le $((1024 * 1024)) ] || fail "a slow player holds $biggest bytes of Send-Q"
[ "$total" -le $((n * 1024 * 1024)) ] || fail "the slow players hold $total bytes of Send-Q"

# A new player from another address plays within 5 s.
t0=$(date +%s.%N)
timeout 10 ffmpeg -nostdin -v error -probesize 65536 -analyzeduration 1000000 -i "$url" -frames:v 10 -f null - \
  >"$E2E_TMP/new.log" 2>&1 || fail "a new player did not play: $(tail -n 3 "$E2E_TMP/new.log")"
took=$(echo "$(date +%s.%N) - $t0" | bc)
echo "a new player played in $took s"
[ "$(echo "$took <= 5" | bc)" = 1 ] || fail "the new player took $took s"

# A fast player of the same stream keeps its pace.
timeout 30 ffmpeg -nostdin -probesize 65536 -analyzeduration 1000000 -i "$url" -t 12 -c copy -f null - \
  >"$E2E_TMP/fast.log" 2>&1 || fail "the fast player failed: $(tail -n 3 "$E2E_TMP/fast.log")"
speed=$(tr '\r' '\n' <"$E2E_TMP/fast.log" | sed -n 's/.*speed= *\([0-9.]*\)x.*/\1/p' | tail -n 1)
echo "the fast player copied 12 s at ${speed}x"
[ -n "$speed" ] || fail "no speed from the fast player"
[ "$(echo "$speed >= 0.9 && $speed <= 1.3" | bc)" = 1 ] || fail "the fast player ran at ${speed}x"
kill -0 "$PUBLISH_PID" 2>/dev/null || fail "the publisher ended: $(cat "$E2E_TMP/publish.log")"
! grep -E "^[0-9T:.-]+Z error " "$E2E_TMP/server.log" || fail "an ERROR line"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS"
