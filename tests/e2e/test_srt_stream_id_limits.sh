#!/usr/bin/env bash
# SRT stream ids at the 512 bytes SRT carries, from srt-live-transmit: a 512-byte publish id
# publishes (the stream is listed with its path whole), ten times over without the server's RSS
# climbing; a 512-byte id the server refuses is refused in the handshake with one log line for
# the caller however often it calls again, and its tries cost no memory either.
source "$(dirname "$0")/lib.sh"
need_command srt-live-transmit srt-tools
need_command curl curl

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
log="$E2E_TMP/server.log"
wait_for_log "$log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"; }
pad() { printf '%*s' "$1" '' | tr ' ' "$2"; }

# publish <stream id> <seconds>: ffmpeg's live MPEG-TS through srt-live-transmit, as a caller.
publish() {
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440" \
    -t "$2" -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -f mpegts - 2>/dev/null |
    timeout $(($2 + 5)) srt-live-transmit -q file://con "$srt?streamid=$1" >/dev/null 2>&1 || true
}
listed() { curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/stream/list" | grep -qF "\"$1\""; }

path="live/$(pad 499 a)"
id="publish:$path"
[ "${#id}" = 512 ] || fail "the id is ${#id} bytes"
publish "$id" 4 &
pub=$!
track "$pub"
for ((i = 0; i < 50; i++)); do listed "$path" && break; sleep 0.1; done
listed "$path" || fail "the 512-byte id did not publish: $(grep -i srt "$log" | tail -5)"
wait "$pub" || true
grep -qF "SRT publish started: $path" "$log" || fail "no publish line for the whole path"

# Ten more tries: what each costs goes back.
before="$(rss_kb)"
for ((i = 0; i < 10; i++)); do publish "$id" 1; done
sleep 1
after="$(rss_kb)"
echo "RSS over ten 512-byte publishes: ${before} kB -> ${after} kB"
[ $((after - before)) -lt 30000 ] || fail "RSS climbed from ${before} to ${after} kB over ten tries"
[ "$(grep -cF "SRT publish started: $path" "$log")" -ge 11 ] || fail "not every try published"

# A refused 512-byte id: refused in the handshake (nothing published), one line however often the
# caller calls again, and no memory kept.
bad="publish:live/../$(pad 496 b)"
[ "${#bad}" = 512 ] || fail "the refused id is ${#bad} bytes"
before="$(rss_kb)"
for ((i = 0; i < 10; i++)); do publish "$bad" 1; done
sleep 1
after="$(rss_kb)"
echo "RSS over ten refused callers: ${before} kB -> ${after} kB"
[ $((after - before)) -lt 30000 ] || fail "RSS climbed from ${before} to ${after} kB over ten refused tries"
n="$(grep -cF "Invalid stream ID: publish:live/../" "$log" || true)"
[ "$n" = 1 ] || fail "the refused caller was logged $n times"
grep -q "SRT publish started: live/\.\./" "$log" && fail "the refused id published"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: srt stream id limits"
