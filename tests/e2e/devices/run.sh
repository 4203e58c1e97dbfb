#!/usr/bin/env bash
# Real local devices, as root, outside `make test`: a v4l2loopback camera fed by GStreamer (and
# a YUYV feed by ffmpeg), and an snd-aloop card fed by ffmpeg. Where the kernel modules cannot
# be loaded it says so and fails: this is never a pass without devices.
# Usage: tests/e2e/devices/run.sh [path/to/ostrivel]
set -euo pipefail
export OSTRIVEL_BIN="${1:-${OSTRIVEL_BIN:-build/bin/ostrivel}}"
OSTRIVEL_BIN="$(cd "$(dirname "$OSTRIVEL_BIN")" && pwd)/$(basename "$OSTRIVEL_BIN")"
source "$(dirname "$0")/../lib.sh"

[ "$(id -u)" = 0 ] || { echo "FAIL: needs root (modprobe)" >&2; exit 1; }
if ! modinfo v4l2loopback >/dev/null 2>&1; then
  apt-get install -y "linux-headers-$(uname -r)" v4l2loopback-dkms >/dev/null 2>&1 || true
fi
modprobe v4l2loopback video_nr=10 exclusive_caps=1 2>"$E2E_TMP/modprobe.log" ||
  { echo "FAIL: cannot load v4l2loopback on this kernel: $(cat "$E2E_TMP/modprobe.log")" >&2; exit 1; }
modprobe snd-aloop 2>"$E2E_TMP/modprobe.log" ||
  { echo "FAIL: cannot load snd-aloop on this kernel: $(cat "$E2E_TMP/modprobe.log")" >&2; exit 1; }
card="$(awk '/Loopback/ {print $1; exit}' /proc/asound/cards)"
[ -n "$card" ] || { echo "FAIL: no Loopback card in /proc/asound/cards" >&2; exit 1; }

# H.264 camera on /dev/video10.
gst-launch-1.0 -q videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 ! \
  x264enc tune=zerolatency key-int-max=30 ! video/x-h264,stream-format=byte-stream ! \
  v4l2sink device=/dev/video10 >"$E2E_TMP/gst.log" 2>&1 &
track $!
ffmpeg -nostdin -v error -re -f lavfi -i "sine=f=1000:r=16000" -ac 1 -f alsa "hw:${card},0" >"$E2E_TMP/alsa.log" 2>&1 &
track $!
sleep 2

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
v4l2:
  enable: true
  auto_detect: true
  devices:
    - {name: cam1, path: /dev/video10, format: h264, width: 640, height: 480, fps: 30}
alsa:
  enable: true
  devices:
    - {name: mic, device: "hw:${card},1", format: s16_le, sample_rate: 16000, channels: 1, stream_path: live/mic}
YAML
start_server "$cfg"
grep -q "Found V4L2 device: .* (/dev/video10)" "$E2E_TMP/server.log" || fail "auto-detection did not find /dev/video10"
grep -q "Auto-detected and added device: video_10" "$E2E_TMP/server.log" || fail "auto-detected node not named video_10"

url="http://127.0.0.1:${HTTP_PORT}/flv/live/cam1.flv"
probe="$(timeout 20 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$url")"
[ "$probe" = "h264,640,480" ] || fail "camera probe: '$probe'"
frames="$(timeout 30 ffmpeg -nostdin -v error -i "$url" -t 5 -f null - -progress pipe:1 2>"$E2E_TMP/dec.log" |
  awk -F= '/^frame=/ {f=$2} END {print f+0}')"
[ "$frames" -ge 135 ] && [ "$frames" -le 165 ] || fail "decoded $frames frames in 5 s"
[ -s "$E2E_TMP/dec.log" ] && fail "decode errors: $(head -5 "$E2E_TMP/dec.log")"
grep -q "ALSA capture started: 16000Hz, 1ch, format=s16_le" "$E2E_TMP/server.log" || fail "microphone did not start"
curl -s "http://127.0.0.1:${HTTP_PORT}/api/streams" | grep -q '"live/mic"' || fail "live/mic not published"
stop_server TERM

# A YUYV feed is captured and nothing mislabelled goes out.
kill "${E2E_PIDS[@]}" 2>/dev/null || true
sleep 1
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=s=640x480:r=30 -pix_fmt yuyv422 -f v4l2 /dev/video10 \
  >"$E2E_TMP/yuyv.log" 2>&1 &
track $!
sleep 2
write_config "$cfg"
cat >>"$cfg" <<YAML
v4l2:
  enable: true
  auto_detect: false
  devices:
    - {name: cam1, path: /dev/video10, format: yuyv, width: 640, height: 480, fps: 30}
YAML
start_server "$cfg"
wait_for_log "$E2E_TMP/server.log" "captures Yuyv: captured but not carried" 10 || fail "YUYV capture not reported"
if probe="$(timeout 10 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 \
  "http://127.0.0.1:${HTTP_PORT}/flv/live/cam1.flv" 2>/dev/null)" && [ -n "$probe" ]; then
  fail "YUYV frames went out as '$probe'"
fi
stop_server TERM
echo "PASS: local devices"
