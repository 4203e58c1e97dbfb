#!/usr/bin/env bash
# Players that take next to nothing are not playing. Ten addresses fill a small HTTP door with
# HTTP-FLV and WS-FLV players reading 1 KiB a second (some after a burst of 1 MiB; the WS-FLV ones
# never answering a ping), and one more address holds a player that reads nothing: ffprobe from
# another address still plays within 5 s, a fast ffmpeg reader of the same stream keeps its
# speed, the kernel holds at most 1 MiB of the stream for each stalled player, and the player that
# took nothing is closed within 60 s with one INFO line naming the close.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffprobe
need_command ss iproute2
PY=/usr/bin/python3

ADDRS=10
PER=6  # per address: 3 HTTP-FLV and 3 WS-FLV players
CAP=$((ADDRS * PER + 1 + 1))  # the flood, the player that stops reading and the fast reader
write_config "$E2E_TMP/config.yaml"
OSTRIVEL_HTTP_MAX_CONNECTIONS=$CAP OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS=$PER start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/slow"

# About 2 Mbit/s: a player reading 1 KiB a second falls behind within seconds.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 100 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -maxrate 2M -bufsize 1M -g 25 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
PUBLISH_PID=$!
track "$PUBLISH_PID"
wait_for_stream "$url" 15 || fail "the stream did not start"

# The fast reader: in before the flood, copying the stream as it comes for 24 s of media.
ffmpeg -nostdin -v error -progress "$E2E_TMP/fast.progress" -i "$base/flv/live/slow.flv" -t 24 -c copy -f null - \
  >"$E2E_TMP/fast.log" 2>&1 &
FAST_PID=$!
track "$FAST_PID"
sleep 1

"$PY" - "$HTTP_PORT" "$ADDRS" "$PER" >"$E2E_TMP/flood.log" 2>&1 <<'PYEOF' &
import socket, sys, time
port, addrs, per = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
WS = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      b"Sec-WebSocket-Version: 13\r\n")

def player(source, ws):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /flv/live/slow.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (WS if ws else b"") + b"\r\n")
    s.setblocking(False)
    return s

# One address whose player reads its reply's first bytes, then nothing.
stopped = player("127.0.0.250", False)
slow = [player("127.0.1.%d" % (1 + a), i % 2 == 1) for a in range(addrs) for i in range(per)]
# A third of them take a burst of 1 MiB first, then only their 1 KiB a second.
burst = {id(s): 1 << 20 for n, s in enumerate(slow) if n % 3 == 2}
print("players", len(slow), flush=True)
end = time.time() + 70
while time.time() < end:
    for s in slow:
        try:
            if burst.get(id(s), 0) > 0:
                burst[id(s)] -= len(s.recv(65536))
            else:
                s.recv(1024)  # 1 KiB a second each; a ping is never answered
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            pass
    time.sleep(0.05 if any(v > 0 for v in burst.values()) and time.time() < end - 66 else 1)
PYEOF
FLOOD_PID=$!
track "$FLOOD_PID"
wait_for_log "$E2E_TMP/flood.log" "players $((ADDRS * PER))" 15 || fail "the slow players did not start: $(cat "$E2E_TMP/flood.log")"
flood_at=$(date +%s)

# Their sockets fill within a few seconds; what the kernel holds for each stays bounded.
sleep 8
ss -tnmH state established "( sport = :${HTTP_PORT} )" >"$E2E_TMP/ss.txt"
# One line per socket (Recv-Q, Send-Q, addresses), each followed by its memory line.
read -r held most socks < <(awk 'NF >= 4 { q = $2 + 0; t += q; if (q > m) m = q; n++ } END { print t + 0, m + 0, n + 0 }' "$E2E_TMP/ss.txt")
echo "send queues: $socks sockets, $held bytes in all, $most at most"
[ "$socks" -ge $((ADDRS * PER)) ] || fail "only $socks player sockets are open"
[ "$most" -gt 65536 ] || fail "no slow player's socket filled (at most $most bytes queued)"
[ "$most" -le 1048576 ] || fail "a slow player's socket holds $most bytes"
[ "$held" -le $((socks * 1048576)) ] || fail "the slow players hold $held bytes in the kernel"

# A newcomer from another address plays within 5 s: a slow player gives way to it.
probe="$(timeout 5 ffprobe -v error -analyzeduration 1000000 -show_entries stream=codec_name -of csv=p=0 \
  "$base/flv/live/slow.flv" 2>&1 || true)"
grep -qx h264 <<<"$probe" || fail "ffprobe from another address did not play within 5 s: $probe"
[ $(($(date +%s) - flood_at)) -lt 28 ] || fail "the probe came too late to meet the slow players"

# The fast reader kept its pace beside them.
wait_exit "$FAST_PID" 40
[ "$EXIT_STATUS" = 0 ] || fail "the fast reader failed ($EXIT_STATUS): $(cat "$E2E_TMP/fast.log")"
speed="$(grep '^speed=' "$E2E_TMP/fast.progress" | tail -n 1 | sed 's/speed= *//; s/x$//')"
"$PY" -c "import sys; s=float('$speed'); sys.exit(0 if 0.85 <= s <= 1.6 else 1)" || fail "the fast reader ran at ${speed}x"

# The player that took nothing is closed by the write time-out, with its line once.
wait_for_log "$E2E_TMP/server.log" "from 127.0.0.250: Player took nothing for 30000 ms, closing" 60 ||
  fail "the player that took nothing was not closed within 60 s"
n="$(grep -c "from 127.0.0.250: Player took nothing for 30000 ms, closing" "$E2E_TMP/server.log" || true)"
[ "$n" = 1 ] || fail "$n lines for the player that took nothing"
grep "from 127.0.0.250: Player took nothing" "$E2E_TMP/server.log" | grep -q " info " ||
  fail "the close is not said at INFO: $(grep "from 127.0.0.250: Player took nothing" "$E2E_TMP/server.log")"
sleep 1
ss -tnH state established "( sport = :${HTTP_PORT} and dst 127.0.0.250 )" | grep -q . &&
  fail "the player that took nothing is still connected"
# The slow players of the flood end the same way, one line per address and protocol at most.
wait_for_log "$E2E_TMP/server.log" "WS-FLV live/slow from 127.0.1." 30 || fail "no WS-FLV player's close was said"
lines="$(grep -c "Player took nothing for 30000 ms, closing" "$E2E_TMP/server.log" || true)"
[ "$lines" -le $((2 * ADDRS + 1)) ] || fail "$lines lines for the closed players"
grep -E " error .*(FLV|Player)" "$E2E_TMP/server.log" && fail "a slow player's end was logged as an error"
kill -0 "$PUBLISH_PID" 2>/dev/null || fail "the publisher ended: $(cat "$E2E_TMP/publish.log")"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS: ffprobe played beside $((ADDRS * PER)) slow players, fast reader at ${speed}x, at most $most bytes queued"
