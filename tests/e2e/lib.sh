# Helpers for end-to-end tests: each test sources this file, starts the real
# server binary in a temporary directory on free loopback ports, and cleans up.
set -euo pipefail

OSTRIVEL_BIN="${OSTRIVEL_BIN:?set by run.sh}"
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_TMP="$(mktemp -d /tmp/ostrivel-e2e.XXXXXX)"
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.2
  for pid in "${E2E_PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$E2E_TMP/server.log" ] && tail -n 40 "$E2E_TMP/server.log" >&2; exit 1; }

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A free UDP port on loopback.
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Remembers a background process so that cleanup stops it.
track() { E2E_PIDS+=("$1"); }

# wait_for_log <file> <text> [seconds]
wait_for_log() {
  local file="$1" text="$2" secs="${3:-20}" i
  for ((i = 0; i < secs * 10; i++)); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# write_config <file>: a configuration with every listener on a free loopback port; the rtmp
# section comes last, so lines appended to the file extend it; srt_config adds lines to the srt section.
# Sets HTTP_PORT, RTMP_PORT, RTSP_PORT and SRT_PORT (UDP). With E2E_GRPC=1 the gRPC service listens
# too, on GRPC_PORT.
write_config() {
  local file="$1" grpc=""
  HTTP_PORT="$(free_port)"
  RTMP_PORT="$(free_port)"
  GRPC_PORT="$(free_port)"
  if [ "${E2E_GRPC:-0}" = 1 ]; then grpc="  tcp:
    listen_addr: \"127.0.0.1:${GRPC_PORT}\""; fi
  RTSP_PORT="$(free_port)"
  SRT_PORT="$(free_udp_port)"
  cat >"$file" <<YAML
global:
  http:
    listen_addr: "127.0.0.1:${HTTP_PORT}"
  db:
    dsn: "sqlite:${E2E_TMP}/test.db?mode=rwc"
${grpc}
rtsp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${RTSP_PORT}"
srt:
  listen_addr: "127.0.0.1:${SRT_PORT}"
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${RTMP_PORT}"
YAML
}

# webrtc_on_loopback <file>: the WebRTC plugin's media on a loopback UDP port of the system's choice.
webrtc_on_loopback() {
  printf 'webrtc:\n  udp:\n    listen_addr: "127.0.0.1:0"\n' >>"$1"
}

# srt_config <file> <yaml lines, indented by two>: adds the lines to the srt section.
srt_config() {
  python3 - "$1" "$2" <<'PY'
import sys
path, lines = sys.argv[1], sys.argv[2].encode().decode("unicode_escape")
text = open(path).read()
text = text.replace("srt:\n", "srt:\n" + lines, 1)
open(path, "w").write(text)
PY
}

# start_server <config> [extra args]: starts the server in E2E_TMP, waits for it to be ready.
start_server() {
  local cfg="$1"; shift
  (cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" "$@" >"$E2E_TMP/server.log" 2>&1) &
  SERVER_PID=$!
  track "$SERVER_PID"
  wait_for_log "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "server did not start"
}

# stop_server [signal]: stops the server and waits; sets SERVER_STATUS.
stop_server() {
  local sig="${1:-TERM}" i
  kill -"$sig" "$SERVER_PID" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  set +e
  wait "$SERVER_PID"
  SERVER_STATUS=$?
  set -e
}

# publish_test_stream <url> <seconds>: ffmpeg publishes a 640x360 25 fps H.264 + AAC test stream.
publish_test_stream() {
  local url="$1" secs="${2:-20}"
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$secs" -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f flv "$url" >"$E2E_TMP/publish.log" 2>&1 &
  PUBLISH_PID=$!
  track "$PUBLISH_PID"
}

# wait_for_stream <url> [seconds]: until ffprobe can read the stream.
wait_for_stream() {
  local url="$1" secs="${2:-15}" i
  for ((i = 0; i < secs; i++)); do
    if timeout 5 ffprobe -v quiet -show_entries stream=codec_name -of csv "$url" 2>/dev/null | grep -q h264; then return 0; fi
    sleep 1
  done
  return 1
}

# publish_stream_bg <url> <seconds> <log>: like publish_test_stream, with its own log; sets BG_PID.
publish_stream_bg() {
  local url="$1" secs="$2" logf="$3"
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$secs" -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f flv "$url" >"$logf" 2>&1 &
  BG_PID=$!
  track "$BG_PID"
}

# wait_exit <pid> <seconds>: waits for a background process to end; sets EXIT_STATUS (124 if still running).
wait_exit() {
  local pid="$1" secs="$2" i
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then EXIT_STATUS=124; return 0; fi
  set +e
  wait "$pid"
  EXIT_STATUS=$?
  set -e
}

# serve_page <dir>: serves the folder over HTTP on loopback; sets WEB_PORT.
serve_page() {
  WEB_PORT="$(free_port)"
  (cd "$1" && exec python3 -m http.server "$WEB_PORT" --bind 127.0.0.1) >"$E2E_TMP/web.log" 2>&1 &
  track $!
}

# start_chromium [flags...]: headless Chromium with its debugging port on loopback (CDP_PORT);
# drive it with browser/cdp.js. WebRTC pages get loopback candidates, not hidden behind mDNS.
start_chromium() {
  CDP_PORT="$(free_port)"
  chromium --headless=new --no-sandbox --disable-gpu --mute-audio --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --no-pings \
    --autoplay-policy=no-user-gesture-required --user-data-dir="$E2E_TMP/chrome" --window-size=640,360 \
    --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns \
    --remote-debugging-address=127.0.0.1 --remote-debugging-port="$CDP_PORT" "$@" about:blank \
    >"$E2E_TMP/chrome.log" 2>&1 &
  track $!
}

# check_test_pattern <png>: the test pattern is colourful; its mean colour saturation is far from
# a black or blank page. Prints the saturation.
check_test_pattern() {
  local sat
  sat="$(ffmpeg -nostdin -v error -i "$1" -vf "format=yuv444p,signalstats,metadata=print:file=-" \
    -f null - 2>/dev/null | sed -n 's/.*SATAVG=\([0-9.]*\).*/\1/p' | head -1)"
  awk -v s="${sat:-0}" 'BEGIN { exit !(s > 20) }' || fail "screenshot shows no test pattern (saturation ${sat:-none})"
  echo "$sat"
}
