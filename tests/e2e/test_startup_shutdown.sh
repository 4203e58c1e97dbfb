#!/usr/bin/env bash
# Ordered shutdown on SIGTERM and SIGINT, a taken HTTP port, and the <NAME>_ENABLE switch.
source "$(dirname "$0")/lib.sh"

in_order() {
  # in_order <file> <text>...: every text appears, each after the previous one.
  local file="$1"; shift
  local last=0 n
  for t in "$@"; do
    n="$(grep -nF -- "$t" "$file" | head -1 | cut -d: -f1)"
    [ -n "$n" ] || fail "missing line: $t"
    [ "$n" -gt "$last" ] || fail "out of order: $t"
    last="$n"
  done
}

for sig in TERM INT; do
  write_config "$E2E_TMP/config.yaml"
  start_server "$E2E_TMP/config.yaml"
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:${HTTP_PORT}/")"
  [ "$code" = 200 ] || fail "the HTTP server answered $code after start-up"
  stop_server "$sig"
  [ "$SERVER_STATUS" -eq 0 ] || fail "SIG$sig: exit status $SERVER_STATUS"
  in_order "$E2E_TMP/server.log" "Ostrivel Streaming Server v6.0.0" "Log level: " "HTTP server configured on 127.0.0.1:${HTTP_PORT}" \
    "ConfigChangeDispatcher started for hot-reload support" "static plugins" "Database initialized successfully" \
    "Unified configuration database initialized" "Room service initializing" \
    "Room service initialized (extensions registered by plugins)" "Room WebSocket handler registered at /room" \
    "Enabled plugins: [" "Starting plugin: rtmp" "Room service starting" "Room service started" \
    "API handler configured with gRPC bridge to " "Annex-B handler registered at /annexb/" \
    "Configuration API handler registered at /api/config" \
    "rtmp plugin config schema registered" "gRPC server disabled (tcp.listenaddr not configured)" "Plugin status: " \
    "Checking for admin.zip at: admin.zip" "Server started. Press Ctrl+C to stop."
  # The HTTP listener starts after every route but the user system's and the pages' is in place.
  in_order "$E2E_TMP/server.log" "Config framework handler registered at /config" \
    "HTTP server listening on 127.0.0.1:${HTTP_PORT}"
  in_order "$E2E_TMP/server.log" "Database initialized successfully" "Database configuration initialized: sqlite:" \
    "Unified configuration database initialized"
  if [ "$sig" = TERM ]; then first="Received SIGTERM, initiating shutdown..."; else first="Received Ctrl+C, initiating shutdown..."; fi
  in_order "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." "$first" "Stopping all plugins..." \
    "All plugins stopped" "Waiting for HTTP server to stop..." "Waiting for gRPC server to stop..." "Server stopped"
  # The HTTP stop waits for the accept loop to end.
  in_order "$E2E_TMP/server.log" "$first" "HTTP server shutting down" "Server stopped"
  [ "$(tail -n 1 "$E2E_TMP/server.log" | grep -c 'Server stopped')" -eq 1 ] || fail "Server stopped is not the last line"
  # Every plugin counted as running is stopped at shutdown (a plugin its own section switched off
  # starts as disabled and is neither).
  stopped="$(grep -c "Stopping plugin: " "$E2E_TMP/server.log")"
  grep -q "Plugin status: [0-9]* total, ${stopped} running" "$E2E_TMP/server.log" \
    || fail "status line does not match the $stopped stopped plugins: $(grep 'Plugin status' "$E2E_TMP/server.log")"
  grep -q "Stopping plugin: crontab" "$E2E_TMP/server.log" || fail "crontab not stopped at shutdown"
done

# A taken HTTP port ends the process with status 1.
write_config "$E2E_TMP/config.yaml"
python3 -c 'import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); time.sleep(60)' "$HTTP_PORT" &
track $!
sleep 0.5
set +e
(cd "$E2E_TMP" && timeout 30 "$OSTRIVEL_BIN" -c "$E2E_TMP/config.yaml" >"$E2E_TMP/taken.log" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || { cat "$E2E_TMP/taken.log" >&2; fail "taken port: exit status $status"; }
grep -q "HTTP server error: " "$E2E_TMP/taken.log" || fail "no HTTP server error line"

# RTMP_ENABLE=false keeps the RTMP plugin from starting.
write_config "$E2E_TMP/config.yaml"
(cd "$E2E_TMP" && RTMP_ENABLE=False exec "$OSTRIVEL_BIN" -c "$E2E_TMP/config.yaml" >"$E2E_TMP/server.log" 2>&1) &
SERVER_PID=$!
track "$SERVER_PID"
wait_for_log "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "server did not start"
grep -q "Plugin 'rtmp' disabled: disabled by RTMP_ENABLE" "$E2E_TMP/server.log" || fail "rtmp not disabled by RTMP_ENABLE"
grep -q "Starting plugin: rtmp" "$E2E_TMP/server.log" && fail "rtmp started although disabled"
check_bound_ports "$SERVER_PID"
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
echo "ok"
