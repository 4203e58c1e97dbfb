#!/usr/bin/env bash
# What one direct gRPC call costs the server in system calls, and of them futex calls (the waits
# and wakes of locks and of handing work between threads): N sequential unary calls from one
# python3-grpcio channel, the server counted by perf for the whole run, divided by N.
# With a second binary (a build before a change) both are measured the same way, one after the
# other, for each round.
#   bench/grpc_call_syscalls.sh [build-dir] [calls] [rounds] [other-binary]   (default 3000, 3)
set -euo pipefail
build="${1:-build}"
n="${2:-3000}"
rounds="${3:-3}"
other="${4:-}"
bins=("$(realpath "$build/bin/ostrivel")")
[ -n "$other" ] && bins+=("$(realpath "$other")")
if ! perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -- true >/dev/null 2>&1; then
  echo "SKIP: perf cannot count system calls here"
  exit 77
fi
tmp="$(mktemp -d /tmp/ostrivel-grpc-calls.XXXXXX)"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null || true; sleep 0.3; rm -rf "$tmp"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
source "$(dirname "$0")/listeners.bash"

measure() {  # <binary> -> "syscalls futex" per call
  local bin="$1" http_port grpc_port
  http_port="$(free_port)"
  grpc_port="$(free_port)"
  cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  tcp:
    listen_addr: "127.0.0.1:${grpc_port}"
  db:
    dsn: ""
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
$(other_listeners gb28181 webrtc rtsp srt webtransport onvif)
YAML
  (cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
  server=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:${http_port}/api/" && break
    sleep 0.1
  done
  /usr/bin/python3 - "$server" "$grpc_port" "$n" "$tmp/perf.txt" <<'PY'
import grpc, subprocess, sys, time
pid, port, n, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
channel = grpc.insecure_channel("127.0.0.1:" + port)
call = channel.unary_unary("/global.api/StopTask")
request = b"\x08\x00"  # RequestWithId64{id: 0}: answered "task not found"
for _ in range(200):  # warm-up
    call(request, timeout=5)
perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,syscalls:sys_enter_futex",
                         "-p", str(pid), "-o", out])
time.sleep(0.5)
for _ in range(n):
    call(request, timeout=5)
time.sleep(0.2)
perf.send_signal(2)
perf.wait()
calls = futex = 0
for line in open(out):
    f = line.split(",")
    if len(f) > 2 and f[2].startswith("raw_syscalls:sys_enter"):
        calls = int(f[0])
    elif len(f) > 2 and f[2].startswith("syscalls:sys_enter_futex"):
        futex = int(f[0])
print("%.2f %.2f" % (calls / n, futex / n))
PY
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

echo "direct gRPC call (StopTask, $n sequential calls, one channel): system calls / futex calls per call"
for r in $(seq "$rounds"); do
  for b in "${bins[@]}"; do
    printf 'round %d  %-60s %s\n' "$r" "$b" "$(measure "$b")"
  done
done
