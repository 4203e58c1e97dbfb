#!/usr/bin/env bash
# A player that takes nothing the server writes ends once its writes have waited
# `rtmp.read_timeout_ms`: RTMP players from 7 addresses that stop reading fill a door of 8 places
# beside a publisher, and a new player from another address then plays. The publisher goes on, and
# no stalled player's end is an ERROR.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
PY=/usr/bin/python3

write_config "$E2E_TMP/config.yaml"
printf '  max_connections: 8\n  max_connections_per_address: 2\n  read_timeout_ms: 2000\n' >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/stall"
# A lossless stream fills a stalled player's socket buffers within a few seconds.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -t 60 -c:v libx264 -preset ultrafast \
  -qp 0 -g 25 -pix_fmt yuv420p -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
PUBLISH_PID=$!
track "$PUBLISH_PID"
wait_for_stream "$url" 15 || fail "the stream did not start"

# Seven players, one per address, that play and then read nothing.
"$PY" - "$RTMP_PORT" "$(dirname "$0")" >"$E2E_TMP/stalled.log" 2>&1 <<'PYEOF' &
import socket, sys, time
sys.path.insert(0, sys.argv[2])
import rtmp_peer as rp
conns = []
for a in range(7):
    c = rp.Conn("127.0.0.1", int(sys.argv[1]), "127.0.0.%d" % (10 + a))
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    rp.connect(c, "live")
    c.command("play", 3, rp.amf_str("stall"), msid=1, csid=8)
    conns.append(c)
print("stalled", len(conns), flush=True)
time.sleep(90)
PYEOF
STALL_PID=$!
track "$STALL_PID"
wait_for_log "$E2E_TMP/stalled.log" "stalled 7" 15 || fail "the stalled players did not start: $(cat "$E2E_TMP/stalled.log")"
wait_for_log "$E2E_TMP/server.log" "Playing 'live/stall'" 10 || fail "no stalled player plays"

# A new player from another address plays once the stalled ones have ended.
played=0
for ((i = 0; i < 30; i++)); do
  frames="$(timeout 10 "$PY" "$(dirname "$0")/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live stall 2 0 127.0.0.100 2>/dev/null |
    grep -c '^msg 9 ' || true)"
  if [ "$frames" -gt 10 ]; then played=1; break; fi
  sleep 1
done
[ "$played" = 1 ] || fail "a new player never got in beside the stalled ones"
n="$(grep -c "Player took nothing for 2000 ms, closing" "$E2E_TMP/server.log" || true)"
[ "$n" -ge 1 ] || fail "no stalled player was ended"
kill -0 "$PUBLISH_PID" 2>/dev/null || fail "the publisher ended: $(cat "$E2E_TMP/publish.log")"
grep -E " error .*Player error" "$E2E_TMP/server.log" && fail "a stalled player's end was logged as an error"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS: $n stalled players ended, a new player played"
