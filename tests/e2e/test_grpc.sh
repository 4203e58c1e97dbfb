#!/usr/bin/env bash
# The management gRPC service against a real client (python3-grpcio) and curl: the task tree,
# host facts with the public address from a loopback stub, stream paging and details, stopping
# a publish, decode errors, a taken port and the shutdown wait.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
HERE="$(cd "$(dirname "$0")" && pwd)"
PROTO_DIR="$HERE/../../src/grpc/pb/global"
"$PY" -c 'import grpc' 2>/dev/null || fail "python3-grpcio is not installed"

mkdir -p "$E2E_TMP/stubs"
protoc -I "$PROTO_DIR" -I /usr/include --python_out="$E2E_TMP/stubs" --grpc_python_out="$E2E_TMP/stubs" \
  --plugin=protoc-gen-grpc_python="$(command -v grpc_python_plugin)" global.proto || fail "protoc"

# The what-is-my-IP stub.
IP_PORT="$(free_port)"
"$PY" -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"203.0.113.7\n"
        self.send_response(200); self.send_header("Content-Type", "text/plain"); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()' "$IP_PORT" &
track $!
export OSTRIVEL_PUBLIC_IP_URLS="http://127.0.0.1:${IP_PORT}/"

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on 127.0.0.1:${GRPC_PORT}" 10 || fail "no gRPC listening line"
checks() { timeout 30 "$PY" "$HERE/grpc_checks.py" "$E2E_TMP/stubs" "$GRPC_PORT" "$HTTP_PORT" "$@" || fail "gRPC checks: $*"; }
checks basics

# The management API's host facts: the public address from the lookup, the CPUs this process may use.
out="$(curl -s --max-time 10 "http://127.0.0.1:${HTTP_PORT}/api/sysinfo")"
[ "$(printf '%s' "$out" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["data"]["publicIP"])')" = 203.0.113.7 ] ||
  fail "sysinfo publicIP: $out"
want="$(PID="$SERVER_PID" "$PY" -c '
import math, os
n = len(os.sched_getaffinity(int(os.environ["PID"])))
try:
    quota, period = open("/sys/fs/cgroup/cpu.max").read().split()
    if quota != "max": n = min(n, max(1, math.ceil(int(quota) / int(period))))
except OSError:
    pass
print(n)' 2>/dev/null)" || true
got="$(curl -s --max-time 10 "http://127.0.0.1:${HTTP_PORT}/api/healthcheck" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["cpus"])')"
[ -n "$want" ] && [ "$got" = "$want" ] || fail "healthcheck cpus $got, the process may use $want"

# curl speaks HTTP/2 with prior knowledge; the reply is the 5-byte prefix and "success".
printf '\0\0\0\0\0' >"$E2E_TMP/e.bin"
got="$(curl -s --max-time 10 --http2-prior-knowledge -H 'content-type: application/grpc' -H 'te: trailers' \
  --data-binary @"$E2E_TMP/e.bin" "http://127.0.0.1:${GRPC_PORT}/global.api/GetRecording" | xxd -p)"
[ "$got" = "0000000009120773756363657373" ] || fail "GetRecording bytes: $got"
curl -s --max-time 10 -D "$E2E_TMP/h.txt" -o /dev/null --http2-prior-knowledge -H 'content-type: application/grpc' \
  -H 'te: trailers' --data-binary @"$E2E_TMP/e.bin" "http://127.0.0.1:${GRPC_PORT}/global.api/sysinfo"
grep -qi '^grpc-status: 12' "$E2E_TMP/h.txt" || fail "unknown method: $(cat "$E2E_TMP/h.txt")"
if curl -s --max-time 5 --http1.1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:${GRPC_PORT}/global.api/GetRecording" | grep -q '^[1-5]'; then
  fail "HTTP/1.1 was served"
fi

# Twelve small publishers: page 2 of size 10 holds two.
for i in $(seq 1 12); do
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=160x120:rate=15" -t 60 -c:v libx264 -preset ultrafast \
    -tune zerolatency -g 15 -pix_fmt yuv420p -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/small$(printf %02d "$i")" \
    >"$E2E_TMP/small$i.log" 2>&1 &
  track $!
done
for ((i = 0; i < 150; i++)); do
  timeout 10 "$PY" "$HERE/grpc_checks.py" "$E2E_TMP/stubs" "$GRPC_PORT" "$HTTP_PORT" paging 12 2>/dev/null && break
  sleep 0.2
done
checks paging 12

# A 640x360 H.264 + AAC stream: its details, then StopPublish.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
for ((i = 0; i < 50; i++)); do
  timeout 10 "$PY" "$HERE/grpc_checks.py" "$E2E_TMP/stubs" "$GRPC_PORT" "$HTTP_PORT" stream_info 2>/dev/null && break
  sleep 0.2
done
checks stream_info
checks stop_publish

# A second server (every listener but gRPC on ports of its own, since any listener that cannot
# bind ends the process) on the same gRPC port fails with status 1.
cp "$E2E_TMP/config.yaml" "$E2E_TMP/second.yaml"
for port in "$HTTP_PORT" "$RTMP_PORT" "$RTSP_PORT" "$SRT_PORT" "$WT_PORT"; do
  sed -i "s/127.0.0.1:${port}\"/127.0.0.1:$(free_port)\"/" "$E2E_TMP/second.yaml"
done
sed -i "s/port: ${SIP_PORT}\$/port: $(free_port)/" "$E2E_TMP/second.yaml"
sed -i "s#${E2E_TMP}/test.db#${E2E_TMP}/second.db#" "$E2E_TMP/second.yaml"
set +e
(cd "$E2E_TMP" && timeout 30 "$OSTRIVEL_BIN" -c "$E2E_TMP/second.yaml" >"$E2E_TMP/second.log" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || { tail -20 "$E2E_TMP/second.log" >&2; fail "second server: exit status $status"; }
# It never had the port: no listening line, and the error names the address and the cause.
grep -q "gRPC server listening on" "$E2E_TMP/second.log" && fail "second server: listening line without the port"
grep -q "gRPC server error: io error: Failed to bind gRPC server to 127.0.0.1:${GRPC_PORT}: Address already in use" \
  "$E2E_TMP/second.log" || fail "second server: bind failure not reported: $(grep 'gRPC server' "$E2E_TMP/second.log")"

stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
grep -q "Waiting for gRPC server to stop..." "$E2E_TMP/server.log" || fail "no gRPC wait at shutdown"
grep -q "API handler configured with gRPC bridge to 127.0.0.1:${GRPC_PORT}" "$E2E_TMP/server.log" \
  || fail "no API handler line naming the bridge's address"
# The wait is for the server's own end: its shutdown line comes before the last line.
n_down="$(grep -n "gRPC server shutting down" "$E2E_TMP/server.log" | head -1 | cut -d: -f1)"
n_stop="$(grep -n "Server stopped" "$E2E_TMP/server.log" | tail -1 | cut -d: -f1)"
[ -n "$n_down" ] && [ "$n_down" -lt "$n_stop" ] || fail "gRPC server not stopped before the end"
echo "PASS: grpc"
