#!/usr/bin/env bash
# SRT with a passphrase: a caller with the right one publishes, callers without it or with a
# wrong one are refused; the passphrase never shows in the log. H.265 published over SRT plays
# back over SRT and as HLS.
source "$(dirname "$0")/lib.sh"

secret="e2e-srt-pass-0123"
write_config "$E2E_TMP/config.yaml"
srt_config "$E2E_TMP/config.yaml" "  passphrase: \"$secret\"\n"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}"

publish() {  # <stream> <extra url options> <seconds> [video codec]
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$3" -c:v "${4:-libx264}" -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f mpegts "$srt?streamid=publish:live/$1$2" >"$E2E_TMP/$1.log" 2>&1 &
  PUB=$!
  track "$PUB"
}

publish none "" 4
publish wrong "&passphrase=wrong-pass-9876&pbkeylen=16" 4
publish right "&passphrase=$secret&pbkeylen=16" 25
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/right" || fail "the right passphrase did not publish"
sleep 2
for s in none wrong; do
  ! grep -q "SRT publish started: live/$s" "$E2E_TMP/server.log" || fail "caller '$s' was let in"
done
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:${HTTP_PORT}/flv/live/wrong.flv" || true)"
[ "$code" = 404 ] || fail "refused caller's stream exists ($code)"
! grep -q "$secret" "$E2E_TMP/server.log" || fail "the passphrase was logged"

publish h265 "&passphrase=$secret&pbkeylen=16" 25 libx265
wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/h265" 10 || fail "H.265 caller not admitted"
sleep 2
# Debian's ffmpeg reads no H.265 in FLV, so the H.265 stream is checked where ffmpeg reads it:
# played back over SRT and as HLS, both MPEG-TS with stream type 0x24.
out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width -of compact \
  "$srt?streamid=subscribe:live/h265&passphrase=$secret&pbkeylen=16")" || fail "H.265 over SRT: ffprobe failed"
echo "$out" | grep -q "codec_name=hevc|width=320" || fail "H.265 over SRT: $out"
echo "$out" | grep -q "codec_name=aac" || fail "AAC next to H.265: $out"
out="$(timeout 25 ffprobe -v error -show_entries stream=codec_name,width -of compact \
  "http://127.0.0.1:${HTTP_PORT}/hls/live/h265/index.m3u8")" || fail "H.265 over HLS: ffprobe failed"
echo "$out" | grep -q "codec_name=hevc|width=320" || fail "H.265 over HLS: $out"
timeout 20 ffmpeg -nostdin -v error -i "http://127.0.0.1:${HTTP_PORT}/hls/live/h265/index.m3u8" -t 3 -f null - \
  2>"$E2E_TMP/h265.err" || fail "H.265 capture failed"
[ ! -s "$E2E_TMP/h265.err" ] || fail "H.265 capture reported: $(head -5 "$E2E_TMP/h265.err")"
echo ok
