#!/usr/bin/env bash
# An ordinary stop with 200 RTMP players on one stream (20 ffmpeg players and 180 players of one
# Python process that read without decoding): every player is ended as the stop's own end, and
# the log holds no ERROR line ("Player error: IO error: Bad file descriptor" was one); the
# process ends with status 0 and "Server stopped" last.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "ffmpeg"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
LOG="$E2E_TMP/server.log"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/stop"
# A small picture: the players' reading stays cheap, the server's write path is the same.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x180:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 60 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k \
  -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "$url" || fail "stream never became playable"

for i in $(seq 1 20); do
  timeout 60 ffmpeg -nostdin -v error -i "$url" -c copy -f null - >/dev/null 2>"$E2E_TMP/ff$i.err" &
  track $!
done
timeout 60 "$PY" "$E2E_DIR/peers/rtmp_players.py" "$RTMP_PORT" live stop 180 45 >"$E2E_TMP/players.out" 2>&1 &
PLAYERS=$!
track "$PLAYERS"
for ((i = 0; i < 200; i++)); do grep -q "^playing" "$E2E_TMP/players.out" && break; sleep 0.1; done
grep -q "^playing 180" "$E2E_TMP/players.out" || fail "the players were not all sent media: $(cat "$E2E_TMP/players.out")"
for ((i = 0; i < 100; i++)); do
  [ "$(grep -c "Starting player loop for 'live/stop'" "$LOG")" -ge 200 ] && break
  sleep 0.1
done
loops=$(grep -c "Starting player loop for 'live/stop'" "$LOG")
[ "$loops" -ge 200 ] || fail "only $loops player loops started"
sleep 1

stop_server
wait "$PLAYERS" 2>/dev/null || true
cat "$E2E_TMP/players.out"
echo "stop with $loops players: exit status $SERVER_STATUS"
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
[ "$(tail -n 1 "$LOG" | grep -c 'Server stopped')" = 1 ] || fail "\"Server stopped\" is not the last line"
! grep -E "^[0-9T:.-]+Z error " "$LOG" || fail "the stop logged an error"
echo "PASS"
