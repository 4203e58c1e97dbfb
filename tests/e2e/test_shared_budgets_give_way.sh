#!/usr/bin/env bash
# With the login off, a full pool of event streams or of gRPC calls waiting for their message
# gives way from the address holding the most:
#  - 32 addresses x 8 event streams that never read: from 5 other addresses /api/summary/sse and
#    /test/sse/cases open and bring their first event, each in the place of a different flooding
#    address's oldest stream;
#  - 11 addresses x 5 connections x 82 message-less calls renewed as each ends: grpcio from
#    another address is answered within 1 s in 10 of 10 tries.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
need_python_module grpc python3-grpcio

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening on 127.0.0.1:${GRPC_PORT}" 10 || fail "no gRPC listening line"

out="$(timeout 60 "$PY" "$E2E_DIR/shared_budgets.py" streams "$HTTP_PORT")" || fail "event streams: $out"
echo "$out"

out="$(timeout 90 "$PY" "$E2E_DIR/shared_budgets.py" renewedcalls "$GRPC_PORT")" || fail "renewed calls: $out"
echo "$out"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended during the floods"
stop_server
echo "PASS: shared budgets give way"
