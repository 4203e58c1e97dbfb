#!/usr/bin/env bash
# MP4 recording benchmark: N ffmpeg publishers loop a 4 Mbit/s H.264+AAC file into the server over
# RTMP. Phase 1 measures the server with the publishers alone, phase 2 with the server recording
# every stream to MP4, phase 3 with N `ffmpeg -i rtmp://... -c copy` recorders beside it. Reports
# CPU and memory per recording and frames per file against frames published. Loopback only.
#   bench/mp4_record.sh [build-dir] [N...]      (default N: 20 100)
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"; shift || true
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(20 100)
bin="$(realpath "$build/bin/ostrivel")"
secs="${MP4_BENCH_SECONDS:-20}"
tmp="$(mktemp -d /tmp/ostrivel-mp4bench.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; [ -n "${MP4_BENCH_KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
hz="$(getconf CLK_TCK)"

media="$tmp/4mbit.flv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 20 -c:v libx264 -preset veryfast -b:v 4000k -maxrate 4000k -bufsize 4000k -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "$media"

# Video packets in a file, and that count plus the frames missing from its gaps at 25 fps (the
# publisher's loop point adds a few milliseconds, which is no lost frame).
frames_of() {
  ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 "$1" | python3 -c '
import sys
t = sorted(float(x) for x in sys.stdin.read().split() if x not in ("", "N/A"))
missing = sum(max(0, round((b - a) / 0.04) - 1) for a, b in zip(t, t[1:]))
print(len(t), len(t) + missing)'
}

run_n() {
  local n="$1"
  local http rtmp
  http="$(free_port)"; rtmp="$(free_port)"
  mkdir -p "$tmp/$n/rec" "$tmp/$n/ff"
  cat >"$tmp/$n/config.yaml" <<YAML
onvif:
  discover_interval: 0
global:
  http:
    listen_addr: "127.0.0.1:${http}"
rtmp:
  tcp:
    listen_addr: "127.0.0.1:${rtmp}"
mp4:
  record_path: "$tmp/$n/rec"
$(other_listeners gb28181 webrtc rtsp srt webtransport)
YAML
  (cd "$tmp/$n" && exec "$bin" -c config.yaml >server.log 2>&1) &
  local srv=$!; pids+=("$srv")
  for _ in $(seq 100); do grep -q "Server started" "$tmp/$n/server.log" 2>/dev/null && break; sleep 0.1; done
  for ((i = 0; i < n; i++)); do
    ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/s$i" \
      >"$tmp/$n/pub$i.log" 2>&1 &
    pids+=($!)
  done
  sleep 5
  # Phase 1: publishers only.
  local c0 r0 c1 r1 c2 r2 t0 t1
  c0="$(cpu_ticks "$srv")"; r0="$(rss_kb "$srv")"; t0="$(date +%s.%N)"
  sleep "$secs"
  c1="$(cpu_ticks "$srv")"; t1="$(date +%s.%N)"
  local base_cpu; base_cpu="$(python3 -c "print(($c1-$c0)/$hz/($t1-$t0))")"
  # Phase 2: the server records every stream.
  for ((i = 0; i < n; i++)); do curl -s -X POST "http://127.0.0.1:$http/mp4/mp4/start/live/s$i" >/dev/null; done
  sleep 3
  c1="$(cpu_ticks "$srv")"; t0="$(date +%s.%N)"
  sleep "$secs"
  c2="$(cpu_ticks "$srv")"; r1="$(rss_kb "$srv")"; t1="$(date +%s.%N)"
  local rec_cpu; rec_cpu="$(python3 -c "print(($c2-$c1)/$hz/($t1-$t0))")"
  # Phase 3: ffmpeg copy recorders beside the server's.
  local ffp=()
  for ((i = 0; i < n; i++)); do
    ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:$rtmp/live/s$i" -c copy -f mp4 "$tmp/$n/ff/s$i.mp4" \
      >"$tmp/$n/ff$i.log" 2>&1 &
    ffp+=($!); pids+=($!)
  done
  sleep 3
  local f0=0 f1=0 frss=0
  for p in "${ffp[@]}"; do f0=$((f0 + $(cpu_ticks "$p"))); done
  c2="$(cpu_ticks "$srv")"; t0="$(date +%s.%N)"
  sleep "$secs"
  for p in "${ffp[@]}"; do f1=$((f1 + $(cpu_ticks "$p"))); frss=$((frss + $(rss_kb "$p"))); done
  local c3; c3="$(cpu_ticks "$srv")"; r2="$(rss_kb "$srv")"; t1="$(date +%s.%N)"
  local ff_cpu; ff_cpu="$(python3 -c "print(($f1-$f0)/$hz/($t1-$t0))")"
  local relay_cpu; relay_cpu="$(python3 -c "print(($c3-$c2)/$hz/($t1-$t0) - $rec_cpu)")"
  for p in "${ffp[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for ((i = 0; i < n; i++)); do curl -s -X POST "http://127.0.0.1:$http/mp4/mp4/stop/live/s$i" >/dev/null; done
  for p in "${ffp[@]}"; do wait "$p" 2>/dev/null || true; done
  sleep 2
  local ours_frames=0 ours_span=0 ff_frames=0 ff_span=0
  for f in "$tmp/$n"/rec/*.mp4; do read -r a b < <(frames_of "$f"); ours_frames=$((ours_frames + a)); ours_span=$((ours_span + b)); done
  for f in "$tmp/$n"/ff/*.mp4; do read -r a b < <(frames_of "$f"); ff_frames=$((ff_frames + a)); ff_span=$((ff_span + b)); done
  python3 - "$n" "$base_cpu" "$rec_cpu" "$ff_cpu" "$relay_cpu" "$r0" "$r1" "$frss" \
    "$ours_frames" "$ours_span" "$ff_frames" "$ff_span" "$(ls "$tmp/$n"/rec/*.mp4 | wc -l)" <<'PY'
import sys
n, base, rec, ff, relay, r0, r1, frss, of, osp, ffr, ffs, files = sys.argv[1:]
n = int(n)
rec, ff, relay, base = float(rec), float(ff), float(relay), float(base)
print(f"N={n}: server with publishers only {base*100:.1f}% CPU")
print(f"  server MP4 recording: {(rec-base)/n*100:.2f}% CPU and {(int(r1)-int(r0))/n/1024:.2f} MiB per recording"
      f" ({files} files, {of} video frames of {osp} published over their spans, lost {int(osp)-int(of)})")
print(f"  ffmpeg -c copy:       {ff/n*100:.2f}% CPU and {int(frss)/n/1024:.2f} MiB per process"
      f" (+{relay/n*100:.2f}% server relay CPU each; {ffr} video frames of {ffs}, lost {int(ffs)-int(ffr)})")
PY
  kill -TERM "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && kill "$p" 2>/dev/null || true; done
  pids=()
  sleep 1
}

for n in "${counts[@]}"; do run_n "$n"; done
