#!/usr/bin/env bash
# Room join benchmark: N python3-websockets clients (over several processes) join one room at
# once. Reports the join-to-"room_update" time (median and p99), the server CPU spent while they
# join, and the server memory per member once they are all in.
#   bench/room_join.sh [build-dir] [members...]   (default 200 1000)
set -euo pipefail
build="${1:-build}"; shift || true
sizes=("$@"); [ "${#sizes[@]}" -gt 0 ] || sizes=(200 1000)
bin="$(realpath "$build/bin/ostrivel")"
here="$(cd "$(dirname "$0")" && pwd)"
procs="${ROOM_BENCH_PROCS:-4}"
hold="${ROOM_BENCH_HOLD:-8}"
tmp="$(mktemp -d /tmp/ostrivel-room-bench.XXXXXX)"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null || true; sleep 0.3; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
$(other_listeners gb28181 webrtc rtsp srt webtransport onvif)
room:
  ping_interval: 30
  ping_timeout: 600
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!
sleep 2; kill -0 "$server" 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }

for n in "${sizes[@]}"; do
  room="bench$n"
  rss0="$(rss_kb "$server")"; t0="$(cpu_ticks "$server")"; w0="$(date +%s.%N)"
  per=$(( (n + procs - 1) / procs )); left="$n"; first=0; cps=()
  for ((i = 0; i < procs && left > 0; i++)); do
    k=$(( left < per ? left : per )); left=$((left - k))
    /usr/bin/python3 "$here/room_join_clients.py" "ws://127.0.0.1:$http_port/room/$room?type=meeting" "$room" \
      "$first" "$k" "$hold" >"$tmp/j.$n.$i" 2>"$tmp/j.$n.$i.err" &
    cps+=($!); first=$((first + k))
  done
  # Sample while everyone is in (the clients hold their connections for $hold seconds).
  sleep "$(( hold / 2 ))"
  t1="$(cpu_ticks "$server")"; w1="$(date +%s.%N)"; rss1="$(rss_kb "$server")"
  for c in "${cps[@]}"; do wait "$c" || true; done
  python3 - "$n" "$t0" "$t1" "$w0" "$w1" "$rss0" "$rss1" "$tmp"/j."$n".? <<'PY'
import os, statistics, sys
n = int(sys.argv[1]); t0, t1 = int(sys.argv[2]), int(sys.argv[3])
wall = float(sys.argv[5]) - float(sys.argv[4]); rss0, rss1 = int(sys.argv[6]), int(sys.argv[7])
times = sorted(float(l) for f in sys.argv[8:] for l in open(f) if l.strip())
if not times:
    sys.exit(f"{n} members: nobody joined")
p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
cpu = (t1 - t0) / os.sysconf("SC_CLK_TCK")
print(f"room join, {len(times)}/{n} members joined one room")
print(f"  join to room_update: median {statistics.median(times):.1f} ms, p99 {p99:.1f} ms")
print(f"  server CPU {cpu * 1000:.0f} ms over {wall:.1f} s: {cpu * 1000 / len(times):.2f} ms per member")
print(f"  server memory +{(rss1 - rss0) / 1024:.1f} MiB: {(rss1 - rss0) / len(times):.0f} KiB per member")
PY
  sleep 1
done
