#!/usr/bin/env bash
# What one gRPC connection may send, with the login on: 8 connections flooding CONTINUATION at
# once (each closed within 1 s with GOAWAY ENHANCE_YOUR_CALM, RSS within 100 MB, /api/ and an
# RTMP handshake answering meanwhile), a 64 KiB header block in one-byte CONTINUATION frames,
# 100,000 HEADERS + RST_STREAM pairs (closed, the server's CPU bounded), 12 connections of 100
# anonymous 4 MiB calls (all refused, RSS within 300 MB), arrivals past a cap held by connections
# without a call answered (the oldest silent one gives way), past a cap held by connections with a
# call closed before any answer; grpcio is served before, during and after each. The gRPC rows of
# listener_bounds.py.
source "$(dirname "$0")/lib.sh"
need_python_module yaml python3-yaml
/usr/bin/python3 -c 'import grpc' 2>/dev/null || skip "python3-grpcio is not installed"
ulimit -n 4096 2>/dev/null || true
[ "$(ulimit -n)" -ge 1024 ] || skip "needs 1024 descriptors (ulimit -n is $(ulimit -n))"

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: "admin"\n    password: "s3cret"/' "$E2E_TMP/config.yaml"
export OSTRIVEL_GRPC_MAX_CONNECTIONS=200
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on" 10 || fail "no gRPC listener"

cat >"$E2E_TMP/ports.json" <<JSON
{"pid": $SERVER_PID, "http": $HTTP_PORT, "rtmp": $RTMP_PORT, "grpc": $GRPC_PORT,
 "grpc_auth": "$(printf 'admin:s3cret' | base64)", "grpc_cap": $OSTRIVEL_GRPC_MAX_CONNECTIONS}
JSON
set +e
BOUNDS_AFTER="${BOUNDS_AFTER:-10}" timeout 150 /usr/bin/python3 "$E2E_DIR/listener_bounds.py" run "$E2E_TMP/ports.json" ci grpc-frames
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "gRPC bounds (status $rc)"
# One line per address and kind, the rest counted.
n="$(grep -c 'Closed gRPC connection from 127.0.0.1: header block too long' "$E2E_TMP/server.log" || true)"
[ "$n" = 1 ] || fail "the header block line was written $n times"
echo PASS
