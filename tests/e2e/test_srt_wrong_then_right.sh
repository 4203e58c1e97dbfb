#!/usr/bin/env bash
# SRT callers with a wrong passphrase do not lock their address out: after ten of them from
# 127.0.0.1, srt-live-transmit with the right passphrase from the same address publishes at once
# and a player reads the stream back.
source "$(dirname "$0")/lib.sh"
need_command srt-live-transmit srt-tools
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg

secret="e2e-srt-pass-0123"
write_config "$E2E_TMP/config.yaml"
srt_config "$E2E_TMP/config.yaml" "  passphrase: \"$secret\"\n"
start_server "$E2E_TMP/config.yaml"
log="$E2E_TMP/server.log"
wait_for_log "$log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}"

# Ten callers with a wrong passphrase, one after the other: each handshake is rejected.
for i in $(seq 1 10); do
  sleep 1.5 | timeout 5 srt-live-transmit -a:no file://con "$srt?streamid=publish:live/wrong$i&passphrase=wrong-pass-9876&pbkeylen=16" \
    >"$E2E_TMP/wrong$i.log" 2>&1 || true
done
rejected="$(grep -lis "reject" "$E2E_TMP"/wrong*.log | wc -l)"
echo "$rejected of 10 wrong callers were rejected"
[ "$rejected" -ge 8 ] || fail "only $rejected wrong callers saw their handshake rejected: $(cat "$E2E_TMP/wrong1.log")"
grep -q "SRT publish started: live/wrong" "$log" && fail "a caller with a wrong passphrase was let in"
# Give the server's sweep of failed handshakes time to see them all.
sleep 1

t0="$(date +%s%N)"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440" \
  -t 20 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -f mpegts - 2>/dev/null |
  timeout 25 srt-live-transmit -a:no file://con "$srt?streamid=publish:live/right&passphrase=$secret&pbkeylen=16" \
    >"$E2E_TMP/right.log" 2>&1 &
track $!
wait_for_log "$log" "SRT publish started: live/right" 5 ||
  fail "the right passphrase after wrong ones did not publish: $(cat "$E2E_TMP/right.log"; grep -i srt "$log" | tail -5)"
waited=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "the right caller published ${waited} ms after it started"
[ "$waited" -le 3000 ] || fail "the right caller waited ${waited} ms"
grep -q "keep failing" "$log" && fail "the address was refused for its failures"
frames="$(timeout 20 ffprobe -v error -select_streams v -count_frames -read_intervals "%+3" \
  -show_entries stream=nb_read_frames -of csv=p=0 "http://127.0.0.1:${HTTP_PORT}/flv/live/right.flv" | grep -o '[0-9]*' | head -1)"
echo "a player read ${frames:-0} frames"
[ "${frames:-0}" -ge 25 ] || fail "a player read ${frames:-0} frames of the right caller's stream"
echo ok
