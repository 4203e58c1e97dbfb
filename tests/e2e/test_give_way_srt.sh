#!/usr/bin/env bash
# At SRT's max_connections a caller's place comes from the address holding the most, from a
# publisher of it that keeps no media going: with max_connections 22 held by 11 addresses x 2
# srt-live-transmit publishers, 21 of them trickling 188 B every 0.4 s and one a real ffmpeg
# stream, an ffmpeg SRT subscriber from another address plays, 3 of 3; the trickling callers that
# gave way call again and new ones fill the door between tries; the real publisher is never closed, and
# the closed holders get one counted line per address.
source "$(dirname "$0")/lib.sh"

need_command ffmpeg ffmpeg
need_command srt-live-transmit srt-tools
/usr/bin/python3 -c 'import ctypes; ctypes.CDLL("libsrt-gnutls.so.1.5")' 2>/dev/null || skip "libsrt (GnuTLS) missing"

write_config "$E2E_TMP/config.yaml"
srt_config "$E2E_TMP/config.yaml" "  max_connections: 22\n"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"

# The real publisher: ffmpeg's MPEG-TS sent from 127.0.8.1 by srt-live-transmit.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 75 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts - 2>"$E2E_TMP/real.err" |
  srt-live-transmit -q -a:no file://con \
    "srt://127.0.0.1:${SRT_PORT}?streamid=publish:live/real&mode=caller&adapter=127.0.8.1" 2>"$E2E_TMP/real_slt.err" &
real=$!
track "$real"
wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/real" 10 || fail "the real publisher never connected"

holders=("127.0.8.1:1")
for i in $(seq 2 11); do holders+=("127.0.8.$i:2"); done
/usr/bin/python3 "$E2E_DIR/srt_tricklers.py" "$SRT_PORT" 60 "${holders[@]}" >"$E2E_TMP/tricklers.out" 2>&1 &
tricklers=$!
track "$tricklers"
for _ in $(seq 1 50); do
  [ "$(grep -c 'SRT publish started: live/trickle-' "$E2E_TMP/server.log")" -ge 21 ] && break
  sleep 0.2
done
started="$(grep -c 'SRT publish started: live/trickle-' "$E2E_TMP/server.log" || true)"
[ "$started" -ge 21 ] || fail "only $started trickling publishers connected"
# Refused at the full door before they have had their grace.
sleep 11

played=0
for try in 1 2 3; do
  if [ "$try" -gt 1 ]; then
    # The door full again: a trickling publisher from a new address takes the place given back.
    /usr/bin/python3 "$E2E_DIR/srt_tricklers.py" "$SRT_PORT" 60 "127.0.7.$try:1" >/dev/null 2>&1 &
    track "$!"
    wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/trickle-127.0.7.$try-0" 10 ||
      fail "the door was not filled again before try $try"
  fi
  t0=$(date +%s.%N)
  frames="$(timeout 20 ffmpeg -nostdin -v error -i "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/real&mode=caller" \
    -t 3 -map 0:v -f framemd5 - 2>"$E2E_TMP/sub$try.err" | grep -vc '^#' || true)"
  took="$(echo "$(date +%s.%N) - $t0" | bc)"
  echo "subscriber $try from 127.0.0.1: $frames frames in ${took} s"
  [ "$frames" -ge 50 ] && played=$((played + 1))
done
[ "$played" -eq 3 ] || fail "the subscriber played $played of 3 ($(head -3 "$E2E_TMP/sub1.err"))"

kill -0 "$real" 2>/dev/null || fail "the real publisher ended"
grep -q "SRT publish ended: live/real" "$E2E_TMP/server.log" && fail "the real publisher was closed"
# The real publisher's address, first among those holding the most, gave its other place.
grep -q "SRT places are full: closing the oldest place of 127\.0\.8\.1 " "$E2E_TMP/server.log" ||
  fail "the real publisher's address gave no place"
lines="$(grep -c 'SRT places are full: closing the oldest place of 127\.0\.8\.' "$E2E_TMP/server.log" || true)"
addresses="$( (grep -o 'SRT places are full: closing the oldest place of 127\.0\.8\.[0-9]*' "$E2E_TMP/server.log" || true) |
  sort -u | wc -l)"
echo "give-way lines: $lines from $addresses addresses"
[ "$lines" -ge 1 ] || fail "no holder gave way"
[ "$lines" -eq "$addresses" ] || fail "an address's give-way was written more than once"
# Each line counts the closings before it; a later one from an address already told is counted only.
closed="$(grep -c 'SRT publish ended: live/trickle-' "$E2E_TMP/server.log" || true)"
echo "trickling publishers closed: $closed"
[ "$closed" -ge 3 ] || fail "only $closed holders gave way for 3 subscribers"
grep -q "SRT connection limit of 22 reached, refusing the caller from 127.0.0.1" "$E2E_TMP/server.log" &&
  fail "the subscriber was refused at the cap"
kill -0 "$SERVER_PID" || fail "server died"
echo "PASS: SRT places give way from the address holding the most"
