#!/usr/bin/env bash
# The room WebSocket's bounds, attacked as a hostile client would: an upgrade that never joins is
# closed by its join deadline, a peer that stops answering pings by the quiet bound, a member that
# answers them stays; silent upgrades up to the HTTP cap leave places for /api/ and give their
# descriptors back; an upgraded socket that came with 15 KiB of cookies holds what one without
# them does.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
CLIENT="$E2E_DIR/peers/ws_bounds_client.py"
PING=3

# --- deadlines and the quiet bound, and a flood to a small cap ------------------------------------
write_config "$E2E_TMP/config.yaml"
OSTRIVEL_HTTP_MAX_CONNECTIONS=10 OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS=10 OSTRIVEL_HTTP_WEBSOCKET_PING_SECONDS=$PING start_server "$E2E_TMP/config.yaml"
timeout 60 "$PY" "$CLIENT" flood "$HTTP_PORT" 10 "$SERVER_PID" || fail "flood of silent upgrades"
grep -q "WebSocket limit of 9 reached, refusing the upgrade from 127.0.0.1" "$E2E_TMP/server.log" ||
  fail "no line for the refused upgrade"
timeout 60 "$PY" "$CLIENT" deadlines "$HTTP_PORT" "$PING" || fail "deadlines"
kill -0 "$SERVER_PID" || fail "the server died"
stop_server

# --- memory of an upgraded socket with cookies, next to one without and to a plain keep-alive -----
# connection that sent the same cookies (a fresh server each)
N=300
for kind in plain bare upgrade; do
  write_config "$E2E_TMP/config.yaml"
  start_server "$E2E_TMP/config.yaml"
  timeout 60 "$PY" "$CLIENT" memory "$HTTP_PORT" "$N" "$SERVER_PID" "$kind" >"$E2E_TMP/mem.$kind" ||
    fail "memory round $kind"
  stop_server
done
"$PY" - "$E2E_TMP"/mem.{plain,bare,upgrade} <<'PY' || fail "an upgraded socket holds what its client sent"
import json, sys
plain, bare, up = (json.load(open(p))["per_socket_kb"] for p in sys.argv[1:4])
print(f"RSS per socket: plain keep-alive with 15 KiB of cookies {plain:.1f} KiB; upgraded without cookies "
      f"{bare:.1f} KiB, with 15 KiB of cookies {up:.1f} KiB")
# Kept anywhere, the cookies alone would put 15 KiB a socket between the two upgrades.
sys.exit(0 if up - bare < 5 else 1)
PY
echo "PASS"
