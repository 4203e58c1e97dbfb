#!/usr/bin/env bash
# The README's quick start, as written: the server starts from config.example.yaml (only its listen
# ports moved to free ones, WebRTC media kept on loopback and the ONVIF discovery off, since a test
# binds no default port and sends nothing off the host) with no unknown-field warning; the ffmpeg
# publish command runs as given, each play command's URL gives decoded 640x360 pictures (decoded
# with ffmpeg, as ffplay needs a display), WHEP plays with aiortc when it is installed, and the
# curl command opens the configuration centre.
source "$(dirname "$0")/lib.sh"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
example="$repo/config.example.yaml"
[ -f "$example" ] || fail "no config.example.yaml"

HTTP_PORT="$(free_port)"
RTMP_PORT="$(free_port)"
RTSP_PORT="$(free_port)"
SRT_PORT="$(free_udp_port)"
SIP_PORT="$(free_udp_port)"
WT_PORT="$(free_udp_port)"
cfg="$E2E_TMP/config.yaml"
/usr/bin/python3 - "$example" "$cfg" <<PY || fail "the example configuration lacks a listener this test moves"
import sys
src, dst = sys.argv[1:3]
text = open(src).read()
moves = [
    ('listen_addr: "0.0.0.0:8180"', 'listen_addr: "127.0.0.1:${HTTP_PORT}"'),
    ('listen_addr: ":1935"', 'listen_addr: "127.0.0.1:${RTMP_PORT}"'),
    ('listen_addr: ":8554"', 'listen_addr: "127.0.0.1:${RTSP_PORT}"'),
    ('listen_addr: ":6000"', 'listen_addr: "127.0.0.1:${SRT_PORT}"'),
    ('port: 5060', 'port: ${SIP_PORT}'),
    ('listen_addr: "0.0.0.0:4433"', 'listen_addr: "127.0.0.1:${WT_PORT}"'),
    ('listen_addr: "0.0.0.0:0"', 'listen_addr: "127.0.0.1:0"'),
    ('discover_interval: 60', 'discover_interval: 0'),
]
for old, new in moves:
    if text.count(old) != 1:
        sys.exit("%r found %d times" % (old, text.count(old)))
    text = text.replace(old, new)
open(dst, "w").write(text)
PY

# The quick start's commands: the indented lines of its section, ports moved as in the file.
/usr/bin/python3 - "$repo/README.md" >"$E2E_TMP/commands" <<'PY' || fail "no quick start in the README"
import sys
lines = open(sys.argv[1]).read().split("\n")
start = lines.index("## Quick start")
for line in lines[start + 1:]:
    if line.startswith("## "):
        break
    if line.startswith("    ") and line.strip():
        print(line.strip())
PY
sed -i -e "s/127\.0\.0\.1:1935/127.0.0.1:${RTMP_PORT}/g" -e "s/127\.0\.0\.1:8180/127.0.0.1:${HTTP_PORT}/g" \
  -e "s/127\.0\.0\.1:8554/127.0.0.1:${RTSP_PORT}/g" -e "s/127\.0\.0\.1:6000/127.0.0.1:${SRT_PORT}/g" "$E2E_TMP/commands"
grep -q '^./build/bin/ostrivel -c config.example.yaml$' "$E2E_TMP/commands" || fail "no start command: $(cat "$E2E_TMP/commands")"
[ "$(grep -c '^ffplay ' "$E2E_TMP/commands")" = 5 ] || fail "not five play commands: $(cat "$E2E_TMP/commands")"

start_server "$cfg"
grep -E "Unknown (field|section)|breaks its schema|is refused by the plugin" "$E2E_TMP/server.log" &&
  fail "the example configuration is not read as written"

played=0
while IFS= read -r cmd; do
  case "$cmd" in
    "make build" | "./build/bin/ostrivel -c config.example.yaml") ;;
    ffmpeg\ *)
      (cd "$E2E_TMP" && eval "exec ${cmd/ffmpeg /ffmpeg -nostdin -v error }" >"$E2E_TMP/publish.log" 2>&1) &
      track $!
      wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 15 || fail "the published stream is not up: $(cat "$E2E_TMP/publish.log")"
      ;;
    ffplay\ *)
      url="$(eval "printf '%s' ${cmd#ffplay }")"
      frames="$(timeout 30 ffmpeg -nostdin -v error -i "$url" -map 0:v:0 -frames:v 25 -f framecrc - 2>"$E2E_TMP/play.err" </dev/null |
        grep -vc '^#' || true)"
      [ "$frames" = 25 ] || fail "$cmd: $frames frames: $(tail -3 "$E2E_TMP/play.err")"
      size="$(timeout 20 ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$url" </dev/null | head -1 || true)"
      [ "$size" = "640,360" ] || fail "$cmd: picture size $size"
      echo "played: $cmd"
      played=$((played + 1))
      ;;
    curl\ *)
      status="$(eval "${cmd/curl /curl -s -o $E2E_TMP/centre -w '%{http_code}' }")"
      [ "$status" = 200 ] || fail "$cmd: status $status"
      grep -q 'id="tab-rtmp"' "$E2E_TMP/centre" || fail "$cmd: no RTMP tab in the configuration centre"
      ;;
    *) fail "a quick-start command this test does not know: $cmd" ;;
  esac
done <"$E2E_TMP/commands"
[ "$played" = 5 ] || fail "played $played of 5"

if /usr/bin/python3 -c "import aiortc" 2>/dev/null; then
  whep="$(grep -o 'http://127\.0\.0\.1:8180/webrtc/play/live/test' "$repo/README.md" | head -1)"
  [ -n "$whep" ] || fail "no WHEP address in the quick start"
  timeout 40 /usr/bin/python3 "$(dirname "$0")/webrtc_whep_client.py" "${whep/8180/$HTTP_PORT}" "$E2E_TMP/answer.sdp" \
    >"$E2E_TMP/whep.log" 2>&1 </dev/null || fail "WHEP: $(tail -5 "$E2E_TMP/whep.log")"
  grep -q "^VIDEO 640x360 " "$E2E_TMP/whep.log" || fail "WHEP: no 640x360 picture: $(cat "$E2E_TMP/whep.log")"
  echo "played: WHEP ${whep}"
else
  echo "note: aiortc not installed, WHEP not played"
fi
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
echo "PASS: the quick start works as written"
