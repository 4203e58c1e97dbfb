#!/usr/bin/env bash
# A recording started while the stream's ring holds no keyframe (a keyframe interval longer than
# the ring) hears only sound until the next keyframe, and may begin its file with audio alone: the
# picture from that keyframe on is still recorded, in the newest file, next to its sound.
source "$(dirname "$0")/lib.sh"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || skip "ffmpeg/ffprobe missing"

write_config "$E2E_TMP/config.yaml"
# 64 frames: 2.6 s of 25 fps video, less than the 6 s between keyframes.
section_config "$E2E_TMP/config.yaml" global "  publish:\n    ring_size: 64"
mp4_record_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/mp4/mp4"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i sine=sample_rate=48000 -t 16 \
  -c:v libx264 -preset ultrafast -g 150 -keyint_min 150 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 1 \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/gop" >"$E2E_TMP/publish.log" 2>&1 &
PUB=$!
track "$PUB"
wait_for_log "$E2E_TMP/server.log" "Publishing to 'live/gop'" 15 || fail "no publisher"
sleep 3.5  # the first keyframe has left the ring; the next one comes 6 s into the stream
r="$(curl -s --max-time 5 -X POST "$base/start/live/gop")"
[ "$r" = '{"status":"started","stream":"live/gop"}' ] || fail "start: $r"
wait_exit "$PUB" 30
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/gop" 15 || fail "the recording did not end with its stream"

newest="$(ls -t "$E2E_TMP"/rec/live_gop_*.mp4 | head -n1)"
[ -f "$newest" ] || fail "no recording file"
codecs="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$newest")"
grep -qx h264 <<<"$codecs" && grep -qx aac <<<"$codecs" || fail "newest file $newest holds: $codecs ($(ls "$E2E_TMP"/rec))"
# From the keyframe at 6 s to the end at 16 s, less a loaded machine's slack.
vdur="$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$newest")"
python3 -c "import sys; sys.exit(0 if $vdur >= 8 else 1)" || fail "video of $vdur s in $newest"
[ -z "$(ffmpeg -nostdin -v error -i "$newest" -f null - 2>&1)" ] || fail "decoding $newest reported errors"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
echo ok
