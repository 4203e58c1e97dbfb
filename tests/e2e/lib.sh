# Helpers for end-to-end tests: each test sources this file, starts the real
# server binary in a temporary directory on free loopback ports, and cleans up.
set -euo pipefail

OSTRIVEL_BIN="${OSTRIVEL_BIN:?set by run.sh}"
# The server asks public services for its address (SysInfo, summaries): a test never sends a
# packet off this host, so the lookup has no service unless a test names a loopback stand-in.
export OSTRIVEL_PUBLIC_IP_URLS="${OSTRIVEL_PUBLIC_IP_URLS-}"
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
  # A browser's helpers may still be writing its profile for a moment after it was stopped.
  rm -rf "$E2E_TMP" 2>/dev/null || { sleep 1; rm -rf "$E2E_TMP" 2>/dev/null || true; }
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$E2E_TMP/server.log" ] && tail -n 40 "$E2E_TMP/server.log" >&2; exit 1; }

# The sqlite3 shell waits for the server's own writes instead of failing at once on a locked file.
sqlite3() { command sqlite3 -cmd ".timeout 10000" "$@"; }

# The ports a listener has when nothing is configured (and 9000-9100, the WebRTC media range):
# no test may take one, since the machine may run a real server, or another test, on it.
E2E_DEFAULT_PORTS="554 1935 3702 4433 5060 6000 8180 8554 50051 9000-9100"

# free_loopback_port <stream|dgram>: a port the kernel hands out on loopback, never one of the
# default ports (50051 lies in the ephemeral range).
free_loopback_port() {
  /usr/bin/python3 - "$1" "$E2E_DEFAULT_PORTS" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "stream" else socket.SOCK_DGRAM
bad = set()
for r in sys.argv[2].split():
    lo, _, hi = r.partition("-")
    bad.update(range(int(lo), int(hi or lo) + 1))
while True:
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if port not in bad:
        print(port)
        break
PY
}

# A free TCP port on loopback.
free_port() { free_loopback_port stream; }

# A free UDP port on loopback.
free_udp_port() { free_loopback_port dgram; }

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

# skip <reason>: the test cannot run for want of a peer; run.sh counts it as skipped (and, with
# CI=true, as failed: CI installs every peer).
skip() { echo "SKIP: $*"; exit 77; }

# need_command <command> <what to install>: skips without the program.
need_command() { command -v "$1" >/dev/null 2>&1 || skip "$2 not installed ($1 missing)"; }

# need_python_module <module> <package>: skips when Debian's python3 lacks the module.
need_python_module() { /usr/bin/python3 -c "import $1" 2>/dev/null || skip "$2 not installed (python3 module $1 missing)"; }

# puppeteer_dir: prints the folder whose node_modules hold puppeteer-core (scripts/install-deps.sh
# puts it there; installed here once when missing). Fails when it cannot be had.
puppeteer_dir() {
  local dir="${XDG_CACHE_HOME:-$HOME/.cache}/ostrivel-e2e/puppeteer"
  if [ ! -d "$dir/node_modules/puppeteer-core" ]; then
    mkdir -p "$dir"
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 120 npm install --no-audit --no-fund puppeteer-core@21) \
      >"$E2E_TMP/npm.log" 2>&1 || return 1
  fi
  echo "$dir"
}

# write_config <file>: a configuration with every listener on a free loopback port; the rtmp
# section comes last, so lines appended to the file extend it; section_config adds lines to any
# other section (a second section of one name is an error).
# Sets HTTP_PORT, RTMP_PORT, RTSP_PORT, SRT_PORT (UDP), SIP_PORT (the GB28181 SIP server,
# UDP) and WT_PORT (the WebTransport QUIC server, UDP). WebRTC media takes loopback ports of the system's choice. With E2E_GRPC=1 the gRPC
# service listens too, on GRPC_PORT.
write_config() {
  local file="$1" grpc=""
  HTTP_PORT="$(free_port)"
  RTMP_PORT="$(free_port)"
  GRPC_PORT="$(free_port)"
  if [ "${E2E_GRPC:-0}" = 1 ]; then grpc="  tcp:
    listen_addr: \"127.0.0.1:${GRPC_PORT}\""; fi
  RTSP_PORT="$(free_port)"
  SRT_PORT="$(free_udp_port)"
  SIP_PORT="$(free_udp_port)"
  WT_PORT="$(free_udp_port)"
  cat >"$file" <<YAML
global:
  http:
    listen_addr: "127.0.0.1:${HTTP_PORT}"
  db:
    dsn: "sqlite:${E2E_TMP}/test.db?mode=rwc"
${grpc}
gb28181:
  sip:
    - lan_ip: "127.0.0.1"
      port: ${SIP_PORT}
onvif:
  discover_interval: 0
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
rtsp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${RTSP_PORT}"
srt:
  listen_addr: "127.0.0.1:${SRT_PORT}"
webtransport:
  listen_addr: "127.0.0.1:${WT_PORT}"
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${RTMP_PORT}"
YAML
}

# section_config <file> <section> <yaml lines, indented by two>: adds the lines at the top of the
# section (escapes such as \n are expanded).
section_config() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, section, lines = sys.argv[1], sys.argv[2], sys.argv[3].encode().decode("unicode_escape")
if not lines.endswith("\n"):
    lines += "\n"
text = open(path).read()
head = section + ":\n"
if text.startswith(head):
    text = head + lines + text[len(head):]
elif "\n" + head in text:
    text = text.replace("\n" + head, "\n" + head + lines, 1)
else:
    sys.exit("section_config: no section " + section)
open(path, "w").write(text)
PY
}

# mp4_record_config <file>: MP4 recording on, into $E2E_TMP/rec, one plain (unfragmented) file.
mp4_record_config() {
  cat >>"$1" <<YAML
mp4:
  enable: true
  record_path: "${E2E_TMP}/rec"
  fragment: false
YAML
}

# srt_config <file> <yaml lines, indented by two>: adds the lines to the srt section.
srt_config() { section_config "$1" srt "$2"; }

# check_listeners <config>: refuses a configuration that leaves a listener of the server on its
# default port (or, for WebRTC media, off loopback): every listener of every plugin gets a free
# port or is switched off; ONVIF discovery and its announcer must be off (they send multicast).
check_listeners() {
  /usr/bin/python3 - "$1" "$E2E_DEFAULT_PORTS" 2>"$E2E_TMP/listeners.err" <<'PY' || fail "refusing $1: $(cat "$E2E_TMP/listeners.err")"
import os, re, sys
import yaml

path, default_text = sys.argv[1], sys.argv[2]
defaults = set()
for part in default_text.split():
    lo, _, hi = part.partition("-")
    defaults.update(range(int(lo), int(hi or lo) + 1))
problems = []

def norm(key):
    return str(key).lower().replace("_", "")

def get(mapping, *names):
    if not isinstance(mapping, dict):
        return None
    wanted = {norm(n) for n in names}
    for k, v in mapping.items():
        if norm(k) in wanted:
            return v
    return None

def port_of(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    m = re.search(r":(\d+)\s*$", str(value))
    return int(m.group(1)) if m else None

def host_of(value):
    text = str(value).strip()
    m = re.match(r"^\[([^\]]*)\]:\d+$", text) or re.match(r"^([^:]*):\d+$", text)
    return m.group(1) if m else text

try:
    doc = yaml.safe_load(open(path))
except Exception as e:
    doc = None
    problems.append("not readable as YAML (%s)" % e)
if not isinstance(doc, dict):
    doc = {}
    problems.append("no top-level mapping")
glob = get(doc, "global") or {}

def enabled(plugin):
    if os.environ.get(plugin.upper() + "_ENABLE", "").lower() == "false":
        return False
    section = get(doc, plugin)
    flag = get(section, "enable")
    if isinstance(flag, bool):
        return flag
    return not bool(get(glob, "disable_all"))

def listener(where, value, required=True):
    if value in (None, ""):
        if required:
            problems.append("%s is not set (it would take its default port)" % where)
        return
    port = port_of(value)
    if port is None:
        problems.append("%s: no port in %r" % (where, value))
    elif port in defaults:
        problems.append("%s is on the default port %d" % (where, port))

http = get(glob, "http")
listener("global.http.listen_addr", get(http, "listen_addr"))
listener("global.http.listen_addr_tls", get(http, "listen_addr_tls"), required=False)
listener("global.tcp.listen_addr (gRPC)", get(get(glob, "tcp"), "listen_addr"), required=False)
for plugin in ("rtmp", "rtsp"):
    if enabled(plugin):
        section = get(doc, plugin)
        addr = get(get(section, "tcp"), "listen_addr") or get(section, "listen_addr")
        listener(plugin + ".tcp.listen_addr", addr)
if enabled("srt"):
    listener("srt.listen_addr", get(get(doc, "srt"), "listen_addr"))
if enabled("webtransport"):
    section = get(doc, "webtransport")
    addr = get(section, "listen_addr") if isinstance(section, dict) else (section[1] if isinstance(section, list) and len(section) > 1 else None)
    listener("webtransport.listen_addr", addr)
if enabled("gb28181"):
    sip = get(get(doc, "gb28181"), "sip")
    if not isinstance(sip, list) or not sip:
        problems.append("gb28181.sip is not set (the SIP server would take port 5060)")
    else:
        for i, entry in enumerate(sip):
            port = get(entry, "port", "sip_port") if isinstance(entry, dict) else (entry[8] if isinstance(entry, list) and len(entry) > 8 else None)
            listener("gb28181.sip[%d].port" % i, port)
if enabled("webrtc"):
    section = get(doc, "webrtc")
    addr = get(get(section, "udp"), "listen_addr")
    if addr in (None, ""):
        problems.append("webrtc.udp.listen_addr is not set (media would be offered on every interface)")
    elif not (host_of(addr).startswith("127.") or host_of(addr) in ("::1", "localhost")):
        problems.append("webrtc.udp.listen_addr %r is not on loopback" % addr)
    else:
        listener("webrtc.udp.listen_addr", addr)
    ports = re.findall(r"\d+", str(get(section, "port_range") or ""))
    if len(ports) == 2 and int(ports[0]) <= 9100 and int(ports[1]) >= 9000:
        problems.append("webrtc.port_range %s overlaps the default range 9000-9100" % get(section, "port_range"))

if enabled("onvif"):
    section = get(doc, "onvif")
    interval = get(section, "discover_interval")
    if interval is None or interval != 0:
        problems.append("onvif.discover_interval is not 0 (the discovery would send multicast probes)")
    if get(get(section, "server"), "enable") is True:
        problems.append("onvif.server.enable is on (the announcer would send multicast Hellos)")

# Any other address or port written anywhere (sections of plugins not listed above).
def walk(node, where):
    if isinstance(node, dict):
        for k, v in node.items():
            key = norm(k)
            if isinstance(v, (dict, list)):
                walk(v, where + "." + str(k))
            elif ("listenaddr" in key or key.endswith("port")) and port_of(v) in defaults:
                problems.append("%s.%s is on the default port %d" % (where, k, port_of(v)))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            walk(v, "%s[%d]" % (where, i))
walk(doc, "")
if problems:
    sys.stderr.write("; ".join(sorted(set(problems))) + "\n")
    sys.exit(1)
PY
}

# check_bound_ports <pid>: the sockets the process has bound (listening TCP, bound UDP) are off the
# default ports; a configuration section the server rejected falls back to its defaults, which only
# this shows.
check_bound_ports() {
  local pid="$1" port range bad=""
  command -v ss >/dev/null 2>&1 || fail "ss (iproute2) missing: cannot check the bound ports"
  for port in $(ss -H -tuanp 2>/dev/null | awk -v p="pid=$pid," '($2 == "LISTEN" || $2 == "UNCONN") && index($0, p) { n = split($5, a, ":"); print a[n] }'); do
    for range in $E2E_DEFAULT_PORTS; do
      if [ "$port" -ge "${range%-*}" ] && [ "$port" -le "${range#*-}" ]; then bad="$bad $port"; fi
    done
  done
  [ -z "$bad" ] || fail "the server bound default port(s):$bad"
}

# start_server <config> [extra args]: starts the server in E2E_TMP, waits for it to be ready.
start_server() {
  local cfg="$1"; shift
  check_listeners "$cfg"
  # Emptied first: the wait below must not find the line a previous server of the test wrote.
  : >"$E2E_TMP/server.log"
  (cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" "$@" >"$E2E_TMP/server.log" 2>&1) &
  SERVER_PID=$!
  track "$SERVER_PID"
  wait_for_log "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "server did not start"
  check_bound_ports "$SERVER_PID"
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
# A video-only RTMP stream takes ffprobe its whole analysis time (5 s) to describe.
wait_for_stream() {
  local url="$1" secs="${2:-15}" i out
  for ((i = 0; i < secs; i++)); do
    # The whole answer is read first: grep -q leaving early could end ffprobe with SIGPIPE.
    out="$(timeout 8 ffprobe -v quiet -show_entries stream=codec_name -of csv "$url" 2>/dev/null || true)"
    if grep -q h264 <<<"$out"; then return 0; fi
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

# run_to_failed_start <config> <plugin> [seconds]: runs the server, which must end by itself with
# status 1 at the ERROR line "Failed to start plugin '<plugin>': ..." (in $E2E_TMP/server.log):
# no plugin is started after it, no shutdown sequence runs and the server never says it started.
run_to_failed_start() {
  local cfg="$1" plugin="$2" secs="${3:-30}" log="$E2E_TMP/server.log" pid at
  check_listeners "$cfg"
  : >"$log"
  (cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" >"$log" 2>&1) &
  pid=$!
  track "$pid"
  wait_exit "$pid" "$secs"
  [ "$EXIT_STATUS" = 1 ] || fail "$plugin: exit status $EXIT_STATUS after a failed start, not 1"
  at="$(grep -n " error .*Failed to start plugin '$plugin': " "$log" | head -n 1 | cut -d: -f1)"
  [ -n "$at" ] || fail "$plugin: no ERROR line for the failed start"
  tail -n +"$((at + 1))" "$log" | grep -E "Starting plugin: |started successfully|Stopping all plugins|Stopping plugin|Server stopped" &&
    fail "$plugin: start-up or shutdown went on after the failed start"
  grep -q "Server started. Press Ctrl+C to stop." "$log" && fail "$plugin: the server said it started"
  return 0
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
