#!/usr/bin/env bash
# The CPU a bridged management read costs the server (/api/stream/alias/list, a small reply, and
# /api/task/tree, answered by the gRPC service through its in-process channel) against a local read
# (/api/, answered by the HTTP API itself):
# N sequential keep-alive requests of each, the server's user+system time divided by N.
# Target: a bridged read within 3x a local read.
#   bench/grpc_bridge_cpu.sh [build-dir] [requests]   (default 2000)
set -euo pipefail
build="${1:-build}"
n="${2:-2000}"
bin="$(realpath "$build/bin/ostrivel")"
tmp="$(mktemp -d /tmp/ostrivel-bridge-bench.XXXXXX)"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null || true; sleep 0.3; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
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
/usr/bin/python3 - "$server" "$http_port" "$n" <<'PY'
import http.client, os, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
def run(path):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(50):  # warm-up
        c.request("GET", path); r = c.getresponse(); r.read()
    t0, c0 = time.monotonic(), cpu()
    for _ in range(n):
        c.request("GET", path); r = c.getresponse(); r.read()
        assert r.status == 200, (path, r.status)
    spent, took = cpu() - c0, time.monotonic() - t0
    c.close()
    return spent / n * 1000, took / n * 1000
local, local_wall = run("/api/")
print("local read   /api/                  %.3f CPU-ms per request (%.3f ms wall)" % (local, local_wall))
for path in ("/api/stream/alias/list", "/api/task/tree"):
    bridged, bridged_wall = run(path)
    print("bridged read %-22s %.3f CPU-ms per request (%.3f ms wall), %.1fx the local read" % (
        path, bridged, bridged_wall, bridged / local if local else float("inf")))
PY
