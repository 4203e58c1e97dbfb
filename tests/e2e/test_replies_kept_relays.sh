#!/usr/bin/env bash
# Relays say what they carry: ffmpeg publishing Sorenson H.263 (-c:v flv1) over RTMP is refused
# with one line naming the codec, and neither HTTP-FLV nor RTMP output ever offers it as H.264;
# a transcode rule with the RTMP listener on a non-default port and local_rtmp left at its
# default reads its source from that listener and publishes an output ffprobe plays.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
transcode:
  enable: true
  onpub:
    "^live/(src)$":
      outputs:
        - target: "rtmp://127.0.0.1:${RTMP_PORT}/live/out_\$1"
          options: {video_codec: libx264, audio_codec: aac, resolution: "320x240"}
YAML
start_server "$cfg"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}"

# ---- Sorenson H.263: refused at its first video message, with one line.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440" -t 8 \
  -c:v flv1 -c:a aac -f flv "$rtmp/live/h263" >"$E2E_TMP/h263.log" 2>&1 &
h263=$!
track "$h263"
# A player of each output meanwhile: whatever it reads is never H.264.
for url in "$rtmp/live/h263" "http://127.0.0.1:${HTTP_PORT}/flv/live/h263.flv"; do
  timeout 10 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$url" >>"$E2E_TMP/h263.probe" 2>&1 || true
done
wait_exit "$h263" 15
[ "$EXIT_STATUS" != 0 ] || fail "the H.263 publish ran to its end: $(cat "$E2E_TMP/h263.log")"
wait_for_log "$E2E_TMP/server.log" "Unsupported video codec: Sorenson H.263 (FLV codec id 2)" 5 ||
  fail "no refusal line naming the codec"
[ "$(grep -c 'Unsupported video codec' "$E2E_TMP/server.log")" = 1 ] || fail "the refusal is logged more than once"
grep -q h264 "$E2E_TMP/h263.probe" && fail "an output offered H.263 as H.264: $(cat "$E2E_TMP/h263.probe")"
grep -Eq "No start code|non-existing PPS" "$E2E_TMP/h263.probe" && fail "a player was sent H.263 as H.264"

# ---- transcoding with RTMP on a free port and local_rtmp at its default.
publish_stream_bg "$rtmp/live/src" 40 "$E2E_TMP/src.log"
wait_for_stream "$rtmp/live/src" 20 || fail "source stream not playable"
wait_for_stream "$rtmp/live/out_src" 12 || fail "the transcoded output never came: $(grep -iE "transcod|ffmpeg|job" "$E2E_TMP/server.log" | head -20)"
probe="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$rtmp/live/out_src")"
grep -qx "h264,320,240" <<<"$probe" || fail "transcoded output: $probe"
grep -q "tcp://127.0.0.1:1935" "$E2E_TMP/server.log" && fail "a job read from the default RTMP port"
frames="$(timeout 20 ffmpeg -nostdin -v error -i "http://127.0.0.1:${HTTP_PORT}/flv/live/out_src.flv" -map 0:v:0 \
  -frames:v 25 -f framecrc - 2>/dev/null | grep -vc '^#' || true)"
[ "$frames" = 25 ] || fail "the transcoded output decodes $frames frames"

stop_server
echo "PASS"
