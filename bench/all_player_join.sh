#!/usr/bin/env bash
# Every kind of player joins one RTMP stream at the same moment: RTMP, HTTP-FLV, WS-FLV, RTSP over
# TCP and over UDP, HLS, SRT and WHEP (aiortc), a few of each, for a few seconds; then they all leave
# at once. Repeated ROUNDS times against one server, meant for the sanitizer builds:
#   bench/all_player_join.sh [build-dir] [rounds]      (default: build, 20)
#   bench/all_player_join.sh build-asan 20             (ASAN_OPTIONS=detect_leaks=1 by default)
#   bench/all_player_join.sh build-tsan 20
# Fails when the server ends during a round, does not stop cleanly, or its log holds a sanitizer
# report (under ThreadSanitizer, bench/tsan.supp leaves out races inside uninstrumented system
# libraries). JOIN_EACH=<n> players of each kind per round (default 3); JOIN_LOG=<file> keeps the log.
set -euo pipefail
build="${1:-build}"
rounds="${2:-20}"
each="${JOIN_EACH:-3}"
bin="$(realpath "$build/bin/ostrivel")"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d /tmp/ostrivel-join.XXXXXX)"
server=""; pub=""
cleanup() {
  [ -n "$pub" ] && kill "$pub" 2>/dev/null || true
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  [ -n "${JOIN_LOG:-}" ] && [ -f "$tmp/server.log" ] && cp "$tmp/server.log" "$JOIN_LOG"
  rm -rf "$tmp"
}
trap cleanup EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 suppressions=$here/tsan.supp}"
PY=/usr/bin/python3
free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp_port() { $PY -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"; rtmp_port="$(free_port)"; rtsp_port="$(free_port)"; srt_port="$(free_udp_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
gb28181:
  enable: false
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
rtsp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtsp_port}"
srt:
  listen_addr: "127.0.0.1:${srt_port}"
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
$(other_listeners webtransport onvif)
YAML
cat >"$tmp/ws_play.py" <<'PY'
import asyncio, sys, websockets
async def main(url, secs):
    try:
        async with websockets.connect(url, max_size=None) as ws:
            await asyncio.wait_for(asyncio.sleep(secs), secs + 1)
    except Exception:
        pass
asyncio.run(main(sys.argv[1], float(sys.argv[2])))
PY
have_ws=false; $PY -c 'import websockets' 2>/dev/null && have_ws=true
have_whep=false; $PY -c 'import aiortc' 2>/dev/null && have_whep=true

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 20 -c:v libx264 -preset veryfast -b:v 800k -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$tmp/source.flv"
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
server=$!
for _ in $(seq 1 600); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${http_port}/" && break; sleep 0.1; done
ffmpeg -nostdin -v quiet -re -stream_loop -1 -i "$tmp/source.flv" -c copy -f flv "rtmp://127.0.0.1:${rtmp_port}/live/join" &
pub=$!
sleep 4

verdict=0
s=live/join
for ((r = 1; r <= rounds; r++)); do
  kill -0 "$server" 2>/dev/null || { echo "round $r: the server has ended"; verdict=1; break; }
  pids=()
  life=$((3 + RANDOM % 4))
  for ((i = 0; i < each; i++)); do
    for url in "rtmp://127.0.0.1:${rtmp_port}/$s" "http://127.0.0.1:${http_port}/flv/$s.flv" \
      "http://127.0.0.1:${http_port}/hls/$s/index.m3u8" "srt://127.0.0.1:${srt_port}?streamid=subscribe:$s"; do
      timeout -s KILL "$life" ffmpeg -nostdin -v quiet -i "$url" -c copy -f null - >/dev/null 2>&1 & pids+=($!)
    done
    for tr in tcp udp; do
      timeout -s KILL "$life" ffmpeg -nostdin -v quiet -rtsp_transport "$tr" -i "rtsp://127.0.0.1:${rtsp_port}/$s" \
        -c copy -f null - >/dev/null 2>&1 & pids+=($!)
    done
    $have_ws && { timeout -s KILL "$((life + 2))" $PY "$tmp/ws_play.py" "ws://127.0.0.1:${http_port}/flv/$s.flv" "$life" & pids+=($!); }
  done
  $have_whep && { timeout -s KILL "$((life + 8))" $PY "$here/webrtc_viewers.py" \
    "http://127.0.0.1:${http_port}/webrtc/play/$s" "$each" "$life" >/dev/null 2>&1 & pids+=($!); }
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sleep 1
  if ! kill -0 "$server" 2>/dev/null; then echo "round $r: the server ended"; verdict=1; break; fi
  echo "round $r: ${#pids[@]} player processes joined and left; rss=$(awk '/VmRSS/{print $2}' /proc/$server/status) kB fds=$(ls /proc/$server/fd | wc -l)"
done
kill "$pub" 2>/dev/null || true; wait "$pub" 2>/dev/null || true; pub=""
sleep 2
if kill -0 "$server" 2>/dev/null; then
  kill -TERM "$server"
  for _ in $(seq 1 150); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then echo "FAIL: still running 15 s after SIGTERM"; verdict=1
  else
    set +e; wait "$server"; st=$?; set -e; server=""
    [ "$st" = 0 ] || { echo "FAIL: exit status $st"; verdict=1; }
  fi
else
  verdict=1
fi
if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:|malloc\(\)|double free|corrupted" "$tmp/server.log"; then
  echo "FAIL: report in the server log:"
  grep -E -A20 "ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:|malloc\(\)" "$tmp/server.log" | head -80
  verdict=1
fi
$have_ws || echo "note: python3-websockets missing, no WS-FLV players"
$have_whep || echo "note: python3-aiortc missing, no WHEP players"
if [ "$verdict" = 0 ]; then echo "VERDICT: PASS ($rounds rounds)"; else echo "VERDICT: FAIL"; fi
exit "$verdict"
