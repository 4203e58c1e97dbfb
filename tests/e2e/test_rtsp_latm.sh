#!/usr/bin/env bash
# GStreamer's rtspclientsink publishes AAC as MP4A-LATM by default: the publish goes live and
# RTMP and HTTP-FLV players get H.264 and AAC at the source's rate and channels.
source "$(dirname "$0")/lib.sh"
gst-inspect-1.0 rtspclientsink >/dev/null 2>&1 || { echo "SKIP: GStreamer rtspclientsink missing"; exit 77; }
gst-inspect-1.0 avenc_aac >/dev/null 2>&1 || { echo "SKIP: GStreamer avenc_aac missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

timeout 40 gst-launch-1.0 -q rtspclientsink name=s location="rtsp://127.0.0.1:${RTSP_PORT}/live/latm" protocols=tcp \
  videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency key-int-max=25 ! s. \
  audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac ! s. \
  >"$E2E_TMP/gst.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/latm" 20 || fail "LATM publish never went live: $(tail -5 "$E2E_TMP/gst.log")"
for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/latm" "http://127.0.0.1:${HTTP_PORT}/flv/live/latm.flv"; do
  out="$(timeout 10 ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$url" 2>&1)" ||
    fail "ffprobe $url: $out"
  echo "$out" | grep -q "^aac,48000,2" || fail "no 48 kHz stereo AAC at $url: $out"
done
timeout 15 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/latm" -t 3 -vn -f null - 2>"$E2E_TMP/decode.err" ||
  fail "AAC decode failed"
[ ! -s "$E2E_TMP/decode.err" ] || fail "AAC decode errors: $(head -5 "$E2E_TMP/decode.err")"

stop_server
echo "PASS"
