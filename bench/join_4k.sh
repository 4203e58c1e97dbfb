#!/usr/bin/env bash
# A real 4K publisher (ffmpeg, 3840x2160 at 30 frames a second, about 40 Mbit/s, a key frame every
# 4 s) over RTMP and over RTSP, and ffmpeg players joining it at random moments of its group of
# pictures: how long each waits for its first picture (connect, probe, first decoded frame), and
# the decoder's error lines over the seconds it plays. The publisher's rings must keep the key
# frame a joiner starts from: a joiner waits at most about one group of pictures.
#   bench/join_4k.sh [build-dir] [joins]      (default: build, 5 per door)
# The clip is encoded once (JOIN_4K_CLIP=<file> keeps it between runs).
set -euo pipefail
build="${1:-build}"
joins="${2:-5}"
bin="$(realpath "$build/bin/ostrivel")"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d /tmp/ostrivel-4k.XXXXXX)"
server=""; pub=""
cleanup() {
  [ -n "$pub" ] && kill "$pub" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg is not installed"; exit 77; }
PY=/usr/bin/python3
source "$here/listeners.bash"
http_port="$(_bench_free tcp)"; rtmp_port="$(_bench_free tcp)"; rtsp_port="$(_bench_free tcp)"

clip="${JOIN_4K_CLIP:-$tmp/clip.flv}"
if [ ! -s "$clip" ]; then
  # Noise keeps the pictures from compressing below the rate asked for.
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=3840x2160:rate=30,noise=alls=12:allf=t" -t 12 \
    -c:v libx264 -preset ultrafast -tune zerolatency -b:v 40M -maxrate 40M -bufsize 80M -g 120 \
    -keyint_min 120 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -f flv "$clip"
fi
rate=$(ffprobe -v error -show_entries format=bit_rate -of default=nw=1:nk=1 "$clip")
echo "clip: 3840x2160, 30 fps, GOP 4 s, $((rate / 1000000)) Mbit/s"

cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
gb28181:
  enable: false
rtmp:
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
rtsp:
  tcp:
    listen_addr: "127.0.0.1:${rtsp_port}"
$(other_listeners webrtc srt webtransport onvif)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
server=$!
for _ in $(seq 1 300); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${http_port}/" && break; sleep 0.1; done

# One joiner: seconds to its first decoded picture, then its error lines over 6 s of playing.
join() {
  local url="$1" start first errs
  shift
  start=$(date +%s%N)
  timeout 30 ffmpeg -nostdin -v error "$@" -i "$url" -frames:v 1 -f null - >/dev/null 2>&1 || true
  first=$(( ($(date +%s%N) - start) / 1000000 ))
  errs=$(timeout 12 ffmpeg -nostdin -v error "$@" -i "$url" -t 6 -f null - 2>&1 | grep -c . || true)
  printf '%d.%03d %s\n' $((first / 1000)) $((first % 1000)) "$errs"
}

run_door() {
  local door="$1" pub_url="$2" play_url="$3"
  shift 3
  case "$door" in
    rtmp) ffmpeg -nostdin -v error -re -stream_loop -1 -i "$clip" -c copy -f flv "$pub_url" & ;;
    rtsp) ffmpeg -nostdin -v error -re -stream_loop -1 -i "$clip" -c copy -f rtsp -rtsp_transport tcp "$pub_url" & ;;
  esac
  pub=$!
  sleep 6
  local worst=0 errs_all=0 line
  for ((i = 1; i <= joins; i++)); do
    sleep "$($PY -c 'import random; print(round(random.uniform(0.2, 4.0), 2))')"
    line=$(join "$play_url" "$@")
    echo "  $door join $i: first picture $(cut -d' ' -f1 <<<"$line") s, error lines $(cut -d' ' -f2 <<<"$line")"
    worst=$($PY -c "print(max($worst, $(cut -d' ' -f1 <<<"$line")))")
    errs_all=$((errs_all + $(cut -d' ' -f2 <<<"$line")))
  done
  echo "$door: worst first picture ${worst} s, error lines ${errs_all}"
  kill "$pub" 2>/dev/null || true
  wait "$pub" 2>/dev/null || true
  pub=""
  sleep 1
}

run_door rtmp "rtmp://127.0.0.1:${rtmp_port}/live/k4" "rtmp://127.0.0.1:${rtmp_port}/live/k4"
run_door rtsp "rtsp://127.0.0.1:${rtsp_port}/live/k4r" "rtsp://127.0.0.1:${rtsp_port}/live/k4r" -rtsp_transport tcp
# The same over UDP: a joiner is sent the pictures since the key frame at once, which at this rate
# may overflow the player's own receive buffer (buffer_size; the kernel caps it at rmem_max).
run_door rtsp "rtsp://127.0.0.1:${rtsp_port}/live/k4u" "rtsp://127.0.0.1:${rtsp_port}/live/k4u" -rtsp_transport udp
run_door rtsp "rtsp://127.0.0.1:${rtsp_port}/live/k4b" "rtsp://127.0.0.1:${rtsp_port}/live/k4b" -rtsp_transport udp \
  -buffer_size 16777216
echo "server RSS: $(($(awk '/VmRSS/ {print $2}' /proc/$server/status) / 1024)) MB"
