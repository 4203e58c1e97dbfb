#!/usr/bin/env bash
# SRT fan-out benchmark: one ffmpeg publisher (2 Mbit/s H.264+AAC over RTMP) and N SRT players
# (srt-live-transmit processes), then the same N as RTMP players (our load client, when built),
# against the same server in the same run; then the peer: the same input as MPEG-TS over UDP to N
# srt-live-transmit relays (one per player, each an SRT listener), N SRT players on them. Prints
# CPU seconds per delivered gigabit: of our server, and of all the relays together, over a steady
# window: from FANOUT_WARM seconds (default 4) after the players have started, <seconds> - warm-up - 1 long,
# so that neither the callers' handshakes nor the backlog each player gets on joining count; the
# bytes are those the players wrote out within the window; then ours as a ratio to the relays', with
# the load average at the end of each window (the 1-minute figure spans the window). First, before
# any publisher or caller, the server's idle cost with SRT listening: its CPU over SRT_IDLE_SECS
# (default 10), and the CPU and wake-ups of its SRT threads (ours and libsrt's).
#   bench/srt_fanout.sh [build-dir] [players] [seconds]
# The SRT players' run also shows its CPU by thread (libsrt's send and receive threads, ours) with
# the context switches per second of each.
# FANOUT_PERF=<dir> profiles our server through the SRT players' window: sends and futex calls
# counted (perf stat) and a call-graph profile (<dir>/srt.<players>.data, perf record -g).
# FANOUT_PERF_EVENTS="ev1,ev2" counts those perf events as well (<dir>/srt.<players>.more), such as
# sched:sched_waking for the threads our sends wake.
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
players="${2:-100}"
secs="${3:-15}"
warm="${FANOUT_WARM:-4}"
window=$((secs - warm - 1))
[ "$window" -ge 4 ] || { echo "seconds too short for a ${warm} s warm-up" >&2; exit 1; }
bin="$(realpath "$build/bin/ostrivel")"
client="${RTMP_LOAD_CLIENT:-$build/bench-tools/rtmp_load_client}"
tmp="$(mktemp -d /tmp/ostrivel-srt-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
# Bytes written out so far by every SRT player (srt-live-transmit ... file://con) of this script.
player_bytes() {
  python3 - "$$" <<'PY'
import os, sys
root = int(sys.argv[1]); parent = {}; total = 0
for d in os.listdir("/proc"):
    if d.isdigit():
        try: parent[int(d)] = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError: pass
for pid in parent:
    p = pid
    while p > 1 and p != root: p = parent.get(p, 0)
    if p != root: continue
    try:
        if b"file://con" not in open(f"/proc/{pid}/cmdline", "rb").read(): continue
        total += int(next(l for l in open(f"/proc/{pid}/io") if l.startswith("wchar:")).split()[1])
    except (OSError, StopIteration): pass
print(total)
PY
}

http_port="$(free_port)"; rtmp_port="$(free_port)"; srt_port="$(free_udp_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
onvif:
  discover_interval: 0
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
srt:
  listen_addr: "127.0.0.1:${srt_port}"
rtmp:
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
$(other_listeners gb28181 webrtc rtsp webtransport)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!; pids+=("$server")
sleep 1.5

# Idle: nobody publishes or plays. libsrt's threads are named "SRT:..."; any thread of ours that
# polls shows by its wake-ups.
idle_secs="${SRT_IDLE_SECS:-10}"
thread_snap() {
  local t
  for t in /proc/"$server"/task/*; do
    echo "$(basename "$t") $(tr ' ' _ <"$t/comm") $(awk '{print $14+$15}' "$t/stat")" \
      "$(awk '/ctxt_switches/{n+=$2} END{print n}' "$t/status")"
  done | sort
}
t0="$(cpu_ticks "$server")"; thread_snap >"$tmp/idle.0"
sleep "$idle_secs"
t1="$(cpu_ticks "$server")"; thread_snap >"$tmp/idle.1"
join "$tmp/idle.0" "$tmp/idle.1" | python3 -c '
import os, sys
secs, ticks = float(sys.argv[1]), int(sys.argv[2]); hz = os.sysconf("SC_CLK_TCK")
srt = [l.split() for l in sys.stdin]
lib = [r for r in srt if r[1].startswith("SRT:")]
busy = [r for r in srt if (int(r[6]) - int(r[3])) / secs > 5]
print(f"idle  secs={secs:.0f} server_cpu={100 * ticks / hz / secs:.2f}% libsrt_threads={len(lib)} "
      f"libsrt_cpu={100 * sum(int(r[5]) - int(r[2]) for r in lib) / hz / secs:.2f}% "
      f"threads_waking_over_5_per_s=" + (",".join(f"{r[1]}:{(int(r[6]) - int(r[3])) / secs:.0f}/s" for r in busy) or "none"))
' "$idle_secs" $((t1 - t0))
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t $((secs * 2 + 30)) -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "rtmp://127.0.0.1:${rtmp_port}/live/bench" >"$tmp/publish.log" 2>&1 &
pids+=("$!")
sleep 4

report() {  # <name> <bytes within the window> <ticks within the window> [<window's seconds>]
  python3 - "$1" "$2" "$3" "$players" "${4:-$window}" "$(cut -d' ' -f1-3 /proc/loadavg)" "$tmp/cost.$1" <<'PY'
import os, sys
name, total, ticks, n, secs, load, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
    float(sys.argv[5]), sys.argv[6], sys.argv[7]
cpu = ticks / os.sysconf("SC_CLK_TCK"); gbit = total * 8 / 1e9
print(f"{name:5s} players={n} delivered={gbit:.2f}Gbit rate_per_player={total * 8 / n / secs / 1e6:.2f}Mbit/s "
      f"cpu={cpu:.2f}s cpu_per_gbit={cpu / max(gbit, 1e-9):.3f}s load_average={load.replace(' ', ',')}")
open(out, "w").write(f"{cpu / max(gbit, 1e-9)} {load}\n")
PY
}

# SRT players.
sp=()
for i in $(seq "$players"); do
  (timeout "$((secs + 3))" srt-live-transmit -q "srt://127.0.0.1:${srt_port}?streamid=subscribe:live/bench" file://con \
    2>/dev/null | wc -c >"$tmp/srt.$i") &
  sp+=($!)
done
sleep "$warm"
perfs=()
if [ -n "${FANOUT_PERF:-}" ]; then
  mkdir -p "$FANOUT_PERF"
  perf stat -e 'syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_futex' -p "$server" \
    -o "$FANOUT_PERF/srt.$players.stat" -- sleep "$window" &
  perfs+=($!)
  if [ -n "${FANOUT_PERF_EVENTS:-}" ]; then
    perf stat -e "$FANOUT_PERF_EVENTS" -p "$server" -o "$FANOUT_PERF/srt.$players.more" -- sleep "$window" &
    perfs+=($!)
  fi
  perf record -q -e cpu-clock -g -p "$server" -o "$FANOUT_PERF/srt.$players.data" -- sleep "$window" >/dev/null 2>&1 &
  perfs+=($!)
fi
t0="$(cpu_ticks "$server")"; w0="$(date +%s.%N)"; b0="$(player_bytes)"; thread_snap >"$tmp/play.0"
sleep "$window"
t1="$(cpu_ticks "$server")"; b1="$(player_bytes)"; w1="$(date +%s.%N)"; thread_snap >"$tmp/play.1"
for p in "${sp[@]}"; do wait "$p" || true; done
for p in "${perfs[@]:-}"; do [ -n "$p" ] && { wait "$p" || true; }; done
report srt $((b1 - b0)) $((t1 - t0)) "$(echo "$w1 - $w0" | bc)"
# Where the SRT players' run went: libsrt's send and receive threads (its threads start with the
# first caller, so a thread missing from the first snapshot counts from zero) and ours.
python3 - "$tmp/play.0" "$tmp/play.1" "$window" <<'PY'
import os, sys
hz, secs = os.sysconf("SC_CLK_TCK"), float(sys.argv[3])
def snap(path):
    return {r[0]: (r[1], int(r[2]), int(r[3])) for r in (l.split() for l in open(path)) if len(r) == 4}
before, after = snap(sys.argv[1]), snap(sys.argv[2])
groups = {}
for tid, (comm, ticks, switches) in after.items():
    _, t0, s0 = before.get(tid, (comm, 0, 0))
    g = "send" if comm.startswith("SRT:SndQ") else "recv" if comm.startswith("SRT:RcvQ") else \
        "libsrt_other" if comm.startswith("SRT:") else "ours"
    cpu, sw = groups.get(g, (0, 0))
    groups[g] = (cpu + ticks - t0, sw + switches - s0)
total = sum(c for c, _ in groups.values()) or 1
print("srt_threads " + " ".join(f"{g}={100 * c / total:.0f}%,{s / secs:.0f}sw/s" for g, (c, s) in sorted(groups.items())))
PY

# RTMP players, when the load client is built (-DOSTRIVEL_BENCH=ON).
if [ -x "$client" ]; then
  # The client tells only its whole run's bytes: the window's share of them is counted.
  "$client" 127.0.0.1 "$rtmp_port" live bench "$players" "$secs" >"$tmp/rtmp.out" &
  cp=$!
  sleep "$warm"
  t0="$(cpu_ticks "$server")"
  sleep "$window"
  t1="$(cpu_ticks "$server")"
  wait "$cp" || true
  bytes="$(tr ' ' '\n' <"$tmp/rtmp.out" | sed -n 's/^bytes=//p')"
  report rtmp $((bytes * window / secs)) $((t1 - t0))
else
  echo "rtmp  (load client not built: configure with -DOSTRIVEL_BENCH=ON)"
fi

# The peer: N srt-live-transmit relays, fed one copy each of the same stream as MPEG-TS over UDP.
kill "$server" 2>/dev/null || true
mapfile -t ports < <(python3 - "$players" <<'PY'
import socket, sys
n = int(sys.argv[1]); socks = []
for _ in range(2 * n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); socks.append(s)
for s in socks: print(s.getsockname()[1])
PY
)
relays=()
for i in $(seq 0 $((players - 1))); do
  srt-live-transmit -q "udp://127.0.0.1:${ports[i]}" "srt://127.0.0.1:${ports[players + i]}?mode=listener" \
    >/dev/null 2>&1 &
  relays+=($!); pids+=($!)
done
in_ports="$(IFS=,; echo "${ports[*]:0:players}")"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t $((secs + 30)) -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f mpegts pipe:1 2>"$tmp/publish-udp.log" | python3 -c '
import socket, sys
ports = [int(p) for p in sys.argv[1].split(",")]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
inp = sys.stdin.buffer
while True:
    b = inp.read(1316)
    if not b:
        break
    for p in ports:
        try: s.sendto(b, ("127.0.0.1", p))
        except OSError: pass
' "$in_ports" &
pids+=($!)
sleep 4
relay_ticks() { local t=0 p; for p in "${relays[@]}"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }
sp=()
for i in $(seq "$players"); do
  (timeout "$((secs + 3))" srt-live-transmit -q "srt://127.0.0.1:${ports[players + i - 1]}" file://con \
    2>/dev/null | wc -c >"$tmp/peer.$i") &
  sp+=($!)
done
sleep "$warm"
t0="$(relay_ticks)"; w0="$(date +%s.%N)"; b0="$(player_bytes)"
sleep "$window"
t1="$(relay_ticks)"; b1="$(player_bytes)"; w1="$(date +%s.%N)"
for p in "${sp[@]}"; do wait "$p" || true; done
report relay $((b1 - b0)) $((t1 - t0)) "$(echo "$w1 - $w0" | bc)"
# Ours to the peer's, per delivered gigabit, with the load in each window.
python3 - "$tmp/cost.srt" "$tmp/cost.relay" "$tmp/cost.rtmp" <<'PY'
import os, sys
def cost(path):
    if not os.path.exists(path): return None, "-"
    v = open(path).read().split()
    return float(v[0]), ",".join(v[1:4])
srt, srt_load = cost(sys.argv[1]); relay, relay_load = cost(sys.argv[2]); rtmp, _ = cost(sys.argv[3])
line = f"ratio srt/relay={srt / relay:.2f}" if srt is not None and relay else "ratio srt/relay=-"
if rtmp is not None and relay: line += f" rtmp/relay={rtmp / relay:.2f}"
print(f"{line} load_average_srt={srt_load} load_average_relay={relay_load}")
PY
