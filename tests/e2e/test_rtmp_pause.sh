#!/usr/bin/env bash
# A player that pauses as RTMP says is kept, a stalled one is not. On a ~2 Mbit/s ffmpeg stream,
# all at once: FFmpeg's own RTMP client (libavformat, as ffplay and VLC pause: av_read_pause, no
# reading, av_read_play) and a raw peer (rtmp_peer.py) each pause 60 s: neither is closed, and
# within 3 s of the resume each gets a key frame of the live edge and steady frames after it; a
# raw peer toggling pause 20 times back to back after its resume still plays; a raw player that
# stops reading without a pause is closed ("Player took nothing for 30000 ms, closing") within
# 60 s. No ERROR line.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command gcc gcc
pkg-config --exists libavformat libavcodec libavutil || skip "libavformat-dev is not installed"
PY=/usr/bin/python3
PEER="$(dirname "$0")/rtmp_peer.py"
gcc -O1 -o "$E2E_TMP/av_pause" "$(dirname "$0")/peers/av_pause.c" \
  $(pkg-config --cflags --libs libavformat libavcodec libavutil) 2>"$E2E_TMP/cc.log" ||
  fail "av_pause does not build: $(cat "$E2E_TMP/cc.log")"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/pause"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440" -t 110 \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -maxrate 2M -bufsize 1M -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
PUBLISH_PID=$!
track "$PUBLISH_PID"
wait_for_stream "$url" 15 || fail "the stream did not start"

PAUSE=60
"$PY" "$PEER" pause 127.0.0.1 "$RTMP_PORT" live pause 4 "$PAUSE" 6 127.0.0.21 >"$E2E_TMP/raw.out" 2>&1 &
track $!
RAW_PID=$!
"$E2E_TMP/av_pause" "$url" 4 "$PAUSE" 6 >"$E2E_TMP/av.out" 2>"$E2E_TMP/av.err" &
track $!
AV_PID=$!
# Pause spam after a short pause: 20 pause/resume pairs back to back, the last one a resume.
"$PY" "$PEER" pause 127.0.0.1 "$RTMP_PORT" live pause 3 5 8 127.0.0.22 20 >"$E2E_TMP/toggle.out" 2>&1 &
track $!
TOGGLE_PID=$!
# A player that plays and then reads nothing, with no pause.
"$PY" - "$RTMP_PORT" "$(dirname "$0")" >"$E2E_TMP/stall.out" 2>&1 <<'PYEOF' &
import socket, sys, time
sys.path.insert(0, sys.argv[2])
import rtmp_peer as rp
c = rp.Conn("127.0.0.1", int(sys.argv[1]), "127.0.0.23")
c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
rp.connect(c, "live")
c.command("play", 3, rp.amf_str("pause"), msid=1, csid=8)
print("stalled", flush=True)
time.sleep(100)
PYEOF
track $!
stall_start=$(date +%s)

# The stalled player is closed within 60 s, while the others are paused.
closed=""
for ((i = 0; i < 65; i++)); do
  if grep -q "Player took nothing for 30000 ms, closing" "$E2E_TMP/server.log"; then
    closed=$(($(date +%s) - stall_start))
    break
  fi
  sleep 1
done
[ -n "$closed" ] || fail "a player that stopped reading without a pause was not closed within 60 s"
echo "stalled player closed after about ${closed} s"

wait "$TOGGLE_PID" || true
wait "$RAW_PID" || true
wait "$AV_PID" || true

# check <name> <file> <paused-dts>: the resume brought a key frame of the live edge within 3 s and
# steady frames after it.
check() {
  local name="$1" file="$2" paused="$3" hold="$4"
  "$PY" - "$file" "$paused" "$hold" "$name" <<'PYEOF'
import sys
lines = open(sys.argv[1]).read().split("\n")
paused, hold, name = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
fresh = []
for l in lines:
    f = l.split()
    if len(f) == 4 and f[0] == "video" and int(f[2]) > paused + 1000 * hold * 0.8:
        fresh.append((float(f[1]), int(f[2]), int(f[3])))
keys = [v for v in fresh if v[2] == 1]
if not keys:
    sys.exit("%s: no key frame of the live edge after the resume (%d fresh frames)" % (name, len(fresh)))
k = keys[0]
after = [v for v in fresh if k[0] <= v[0] <= k[0] + 2.5 and v[1] >= k[1]]
print("%s: first live key frame %.2f s after the resume, %d frames in the 2.5 s after it" % (name, k[0], len(after)))
if k[0] > 3.0:
    sys.exit("%s: the key frame came %.2f s after the resume" % (name, k[0]))
if len(after) < 40:
    sys.exit("%s: only %d frames in 2.5 s after the key frame" % (name, len(after)))
PYEOF
}
raw_paused=$(sed -n 's/^paused \(-\?[0-9]*\).*/\1/p' "$E2E_TMP/raw.out")
av_paused=$(sed -n 's/^paused \(-\?[0-9]*\).*/\1/p' "$E2E_TMP/av.out")
toggle_paused=$(sed -n 's/^paused \(-\?[0-9]*\).*/\1/p' "$E2E_TMP/toggle.out")
[ -n "$raw_paused" ] || fail "the raw peer never paused: $(tail -n 3 "$E2E_TMP/raw.out")"
[ -n "$av_paused" ] || fail "libavformat never paused: $(tail -n 3 "$E2E_TMP/av.out") $(tail -n 3 "$E2E_TMP/av.err")"
grep -qx "end timeout" "$E2E_TMP/raw.out" || fail "the raw peer was closed: $(tail -n 2 "$E2E_TMP/raw.out")"
grep -qx "end ok" "$E2E_TMP/av.out" || fail "libavformat's player failed: $(tail -n 2 "$E2E_TMP/av.out") $(tail -n 3 "$E2E_TMP/av.err")"
grep -qx "end timeout" "$E2E_TMP/toggle.out" || fail "the toggling peer was closed: $(tail -n 2 "$E2E_TMP/toggle.out")"
grep -q "status NetStream.Unpause.Notify" "$E2E_TMP/raw.out" || fail "no NetStream.Unpause.Notify"
check raw "$E2E_TMP/raw.out" "$raw_paused" "$PAUSE" || fail "raw peer"
check libavformat "$E2E_TMP/av.out" "$av_paused" "$PAUSE" || fail "libavformat"
check toggling "$E2E_TMP/toggle.out" "$toggle_paused" 5 || fail "toggling peer"
[ "$(grep -c "Player took nothing" "$E2E_TMP/server.log")" = 1 ] || fail "a paused player was closed as a stalled one"
kill -0 "$PUBLISH_PID" 2>/dev/null || fail "the publisher ended: $(cat "$E2E_TMP/publish.log")"
! grep -E "^[0-9T:.-]+Z error " "$E2E_TMP/server.log" || fail "an ERROR line"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS"
