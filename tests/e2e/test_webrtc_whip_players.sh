#!/usr/bin/env bash
# A WHIP publisher (aiortc: H.264 in several slices per picture, Opus) reaches players of the
# protocols that do not get Opus with one AAC track: SRT (srt-live-transmit), HLS and RTSP captures
# hold H.264 and 48 kHz AAC and decode, and every picture is one access unit (each video packet
# carries its own time stamp: no picture is cut at its parameter sets or slices).
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
timeout 40 "$PY" "$(dirname "$0")/webrtc_whip_client.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/wp" 20 \
  >"$E2E_TMP/p.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/p.log" "CONNECTED" 15 || { cat "$E2E_TMP/p.log" >&2; fail "aiortc did not connect"; }
sleep 2

timeout 7 srt-live-transmit -q "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/wp" "file://con" \
  >"$E2E_TMP/srt.ts" 2>/dev/null || true
timeout 20 ffmpeg -nostdin -v error -i "http://127.0.0.1:${HTTP_PORT}/hls/live/wp/index.m3u8" -c copy -t 4 -y \
  "$E2E_TMP/hls.ts" 2>"$E2E_TMP/hls.err" || fail "HLS capture failed: $(head -3 "$E2E_TMP/hls.err")"

for cap in srt hls; do
  f="$E2E_TMP/$cap.ts"
  [ "$(stat -c %s "$f")" -gt 20000 ] || fail "$cap capture has $(stat -c %s "$f") bytes"
  out="$(ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 "$f" | grep .)" || fail "$cap unreadable"
  echo "$out" | grep -qx h264 || fail "$cap video: $out"
  echo "$out" | grep -qx "aac,48000" || fail "$cap audio: $out"
  ffmpeg -nostdin -v error -i "$f" -f null - 2>"$E2E_TMP/$cap.dec" || fail "$cap capture does not decode"
  pkts="$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$f" | grep -c . || true)"
  untimed="$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$f" | grep -c "N/A" || true)"
  [ "$pkts" -gt 20 ] || fail "$cap has $pkts video packets"
  [ "$untimed" = 0 ] || fail "$cap: $untimed of $pkts video packets are pieces of a picture"
done

# RTSP players get the same AAC track, announced and decodable.
rtsp="rtsp://127.0.0.1:${RTSP_PORT}/live/wp"
out="$(timeout 15 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,sample_rate -of csv=p=0 "$rtsp" | grep .)" \
  || fail "RTSP describe unreadable"
echo "$out" | grep -qx h264 || fail "RTSP video: $out"
echo "$out" | grep -qx "aac,48000" || fail "RTSP audio: $out"
frames="$(timeout 20 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$rtsp" -map 0:a -t 3 -f framecrc - 2>/dev/null | grep -vc '^#' || true)"
[ "$frames" -gt 20 ] || fail "RTSP audio decoded $frames frames"
echo ok
