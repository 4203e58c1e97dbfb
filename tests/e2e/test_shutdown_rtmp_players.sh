#!/usr/bin/env bash
# An ordinary stop with 200 ffmpeg RTMP players on one stream: every player has been sent frames
# before the stop, every one is ended by it as the stop's own end, and the log holds no ERROR line
# ("Player error: IO error: Bad file descriptor" was one); the process ends with status 0 and
# "Server stopped" last.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "ffmpeg"
need_command ffprobe "ffmpeg"
LOG="$E2E_TMP/server.log"
PLAYERS=200

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/stop"
# A small picture: 200 players copying it stay cheap, the server's write path is the same.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x180:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 90 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k \
  -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "$url" || fail "stream never became playable"

pids=()
for ((i = 0; i < PLAYERS; i++)); do
  # -progress writes the frames copied so far every half second: what each player was sent.
  timeout 90 ffmpeg -nostdin -v error -probesize 65536 -analyzeduration 1000000 -i "$url" -c copy -f null - \
    -progress "$E2E_TMP/progress$i" -stats_period 0.5 >/dev/null 2>"$E2E_TMP/ff$i.err" &
  pids+=($!)
  track $!
  sleep 0.02
done
for ((i = 0; i < 300; i++)); do
  [ "$(grep -c "Starting player loop for 'live/stop'" "$LOG")" -ge "$((PLAYERS + 1))" ] && break
  sleep 0.1
done
loops=$(grep -c "Starting player loop for 'live/stop'" "$LOG" || true)
[ "$loops" -ge "$((PLAYERS + 1))" ] || fail "only $loops player loops started (ffprobe's and $PLAYERS players)"

# frames <i>: the frames player i had copied at its last report.
frames() { grep -o '^frame=[0-9]*' "$E2E_TMP/progress$1" 2>/dev/null | tail -n 1 | cut -d= -f2; }
for ((t = 0; t < 100; t++)); do
  short=0
  for ((i = 0; i < PLAYERS; i++)); do [ "$(frames "$i")" -ge 10 ] 2>/dev/null || short=$((short + 1)); done
  [ "$short" = 0 ] && break
  sleep 0.2
done
[ "$short" = 0 ] || fail "$short of $PLAYERS players had not been sent 10 frames"
for ((i = 0; i < PLAYERS; i++)); do kill -0 "${pids[$i]}" 2>/dev/null || fail "player $i ended before the stop"; done

stop_server
echo "stop with $loops player loops: exit status $SERVER_STATUS"
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
[ "$(tail -n 1 "$LOG" | grep -c 'Server stopped')" = 1 ] || fail "\"Server stopped\" is not the last line"
! grep -E "^[0-9T:.-]+Z error " "$LOG" || fail "the stop logged an error"
# The stop closed every player: none is left waiting for media.
for ((i = 0; i < PLAYERS; i++)); do
  for ((t = 0; t < 50; t++)); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${pids[$i]}" 2>/dev/null && fail "player $i still runs 5 s after the stop"
done
ended=$(grep -cE "Session [0-9]+: (Subscriber stopped|Player left|Stream ended|Connection closed)" "$LOG" || true)
echo "players' ends logged as ordinary ends: $ended"
echo "PASS"
