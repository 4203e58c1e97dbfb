#!/usr/bin/env bash
# Memory given back after room cycles: the server idles 20 s (its idle resident memory), then
# CYCLES times MEMBERS python3-websockets clients join ROOMS meeting rooms at once, stay HOLD
# seconds and leave; then 60 s of quiet. Prints the resident memory at the idle start, at the
# peak of the last cycle and 10, 30 and 60 s into the quiet, and the verdict: 60 s into the
# quiet within 1.5x of the idle start.
#   bench/room_memory_back.sh [build-dir]
# ROOM_MEM_BIN=<binary> measures another server binary; ROOM_MEM_CYCLES (default 5),
# ROOM_MEM_MEMBERS (default 1000), ROOM_MEM_ROOMS (default 20), ROOM_MEM_HOLD (default 4).
set -euo pipefail
build="${1:-build}"
bin="$(realpath "${ROOM_MEM_BIN:-$build/bin/ostrivel}")"
here="$(cd "$(dirname "$0")" && pwd)"
cycles="${ROOM_MEM_CYCLES:-5}"; members="${ROOM_MEM_MEMBERS:-1000}"; rooms="${ROOM_MEM_ROOMS:-20}"
hold="${ROOM_MEM_HOLD:-4}"; procs=4
tmp="$(mktemp -d /tmp/ostrivel-room-mem.XXXXXX)"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null || true; sleep 0.3; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
rss_mib() { awk '/VmRSS/{printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

source "$here/listeners.bash"
http_port="$(free_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: "sqlite:${tmp}/bench.db?mode=rwc"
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
sleep 20; kill -0 "$server" 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }
idle="$(rss_mib "$server")"

peak=0
per=$(( members / procs ))
for ((c = 0; c < cycles; c++)); do
  cps=()
  for ((p = 0; p < procs; p++)); do
    (
      # Each process fills its share of the rooms.
      for ((r = p; r < rooms; r += procs)); do
        /usr/bin/python3 "$here/room_join_clients.py" "ws://127.0.0.1:$http_port/room/mem$c-$r?type=meeting" \
          "mem$c-$r" "$((c * members + r * 1000))" "$(( per * procs / rooms ))" "$hold" >/dev/null 2>&1 &
      done
      wait
    ) &
    cps+=($!)
  done
  sleep "$(( hold / 2 + 1 ))"
  now="$(rss_mib "$server")"
  peak="$(python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$peak" "$now")"
  for p in "${cps[@]}"; do wait "$p" || true; done
done
sleep 10; q10="$(rss_mib "$server")"
sleep 20; q30="$(rss_mib "$server")"
sleep 30; q60="$(rss_mib "$server")"
python3 - "$idle" "$peak" "$q10" "$q30" "$q60" "$cycles" "$members" "$rooms" <<'PY'
import sys
idle, peak, q10, q30, q60 = map(float, sys.argv[1:6])
cycles, members, rooms = sys.argv[6:9]
print(f"room memory back, {cycles} cycles of {members} members in {rooms} rooms")
print(f"  RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB; quiet 10 s {q10:.1f}, 30 s {q30:.1f}, 60 s {q60:.1f} MiB")
ratio = q60 / idle
print(f"  60 s into the quiet: {ratio:.2f}x the idle start ({'within' if ratio <= 1.5 else 'ABOVE'} 1.5x)")
PY
