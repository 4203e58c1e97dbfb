#!/usr/bin/env bash
# What a JSON body costs the server is linear in its bytes whatever its shape: 100,000 empty
# objects side by side (1.2 MB) sent to the metrics intake, the app login and Validate, and room
# WebSocket pings of 5,400 empty objects each, are each answered within 0.5 s of the server's CPU
# (its ticks in /proc), as the same number of plain numbers is.
source "$(dirname "$0")/lib.sh"
need_command curl curl
PY=/usr/bin/python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
hz="$(getconf CLK_TCK)"
limit=$((hz / 2))  # 0.5 s of CPU

# ticks: the server's CPU so far (user + system, all threads), in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }

# body <file> <prefix> <value> <n> <suffix>: prefix, then n members "kI":value, then suffix.
body() {
  "$PY" - "$@" <<'PYEOF'
import sys
path, prefix, value, n, suffix = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
with open(path, "w") as f:
    f.write(prefix + ",".join('"k%d":%s' % (i, value) for i in range(n)) + suffix)
PYEOF
}

# cost <name> <file> <method> <path>: posts the file, prints the ticks the server spent on it.
cost() {
  local before after code
  before="$(ticks)"
  code="$(curl -s -o "$E2E_TMP/reply" -w '%{http_code}' -m 60 -X "$3" -H 'Content-Type: application/json' \
    --data-binary @"$2" "$base$4")" || fail "$1: no answer within 60 s"
  after="$(ticks)"
  [ "$code" != 000 ] || fail "$1: no answer"
  echo $((after - before))
}

results=()
for shape in objects numbers; do
  value='{}'
  [ "$shape" = numbers ] && value=1
  body "$E2E_TMP/metrics.$shape" '{' "$value" 100000 '}'
  body "$E2E_TMP/login.$shape" '{"user_id":"nobody","password":"wrong",' "$value" 100000 '}'
  body "$E2E_TMP/validate.$shape" '{"plugin":"rtmp","config":{},' "$value" 100000 '}'
  for door in "metrics POST /report/metrics" "login POST /users/api/users/login" "validate POST /config/validate"; do
    set -- $door
    spent="$(cost "$1 ($shape)" "$E2E_TMP/$1.$shape" "$2" "$3")"
    results+=("$1/$shape=${spent}")
    [ "$spent" -le "$limit" ] || fail "$1 of 100,000 $shape ($(stat -c %s "$E2E_TMP/$1.$shape") bytes): $spent ticks of CPU"
  done
done

# A room member's pings, 5,400 empty objects (or numbers) in each, every one answered.
for shape in objects numbers; do
  before="$(ticks)"
  timeout 60 "$PY" - "$HTTP_PORT" "$shape" <<'PYEOF' || fail "room pings of $shape"
import asyncio, json, sys, websockets
port, shape = int(sys.argv[1]), sys.argv[2]
value = "{}" if shape == "objects" else "1"
payload = "{" + ",".join('"k%d":%s' % (i, value) for i in range(5400)) + "}"
ping = '{"type":"ping","room_id":"cpu","timestamp":"t","payload":' + payload + "}"
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{port}/room/cpu?type=meeting", ping_interval=None,
                                  max_size=None) as ws:
        await ws.send(json.dumps({"type": "join", "room_id": "cpu", "payload": {"user_id": "u1"}, "timestamp": "t"}))
        for _ in range(20):
            await ws.send(ping)
            while await asyncio.wait_for(ws.recv(), 10) != "pong":
                pass
asyncio.run(main())
PYEOF
  spent=$(($(ticks) - before))
  results+=("room-ping-x20/$shape=${spent}")
  [ "$spent" -le "$limit" ] || fail "20 room pings of 5,400 $shape: $spent ticks of CPU"
done
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo "PASS: json shape cpu (ticks at ${hz}/s: ${results[*]})"
