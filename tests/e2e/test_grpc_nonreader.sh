#!/usr/bin/env bash
# gRPC clients that hold calls without reading: connections opening calls with a huge window and
# never reading stay within an RSS bound and are closed by the keepalive; connections holding 100
# silent calls each get their address's share of waiting calls, the rest refused at once.
source "$(dirname "$0")/lib.sh"
need_python_module yaml python3-yaml
/usr/bin/python3 -c 'import grpc' 2>/dev/null || skip "python3-grpcio is not installed"
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
export OSTRIVEL_GRPC_KEEPALIVE_SECONDS=4
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on" 10 || fail "no gRPC listener"
# The waiting calls' share of an address: a tenth of 4096.
echo "{\"pid\": $SERVER_PID, \"grpc\": $GRPC_PORT, \"share\": 409}" >"$E2E_TMP/ports.json"
set +e
timeout 60 /usr/bin/python3 "$E2E_DIR/grpc_nonreader.py" "$E2E_TMP/ports.json"
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "gRPC non-reading clients (status $rc)"
echo PASS
