#!/usr/bin/env bash
# Who may act and read, judged the way a browser page would be met: a page whose name was made to
# resolve to 127.0.0.1 sends its own name as Host and its own origin, and an image or link of
# another site sends no Origin but "Sec-Fetch-Site: cross-site" (a value that is not exactly one
# token counts as that); neither may act, whatever the
# method (a snapshot GET runs FFmpeg and writes a file), with the login off or on. The server's
# own names (loopback literals with its port, http.allowed_hosts) may. With the login on, the
# reads of users' data, rows, cluster state, configuration and credentials need it; what an
# app's viewers read stays open.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command curl curl
need_command sqlite3 sqlite3

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
# The server answers to one further name, as behind a proxy.
sed -i "s/^    listen_addr: \"127.0.0.1:${HTTP_PORT}\"$/&\n    allowed_hosts: [\"media.example\"]/" "$cfg"
grep -q 'allowed_hosts' "$cfg" || fail "config not edited"
cat >>"$cfg" <<YAML
snap:
  enable: true
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
P="$HTTP_PORT"
code() { curl -s -o /dev/null -m 30 -w '%{http_code}' "$@"; }
rebound=(-H "Host: evil.example:$P" -H "Origin: http://evil.example:$P")
snaps() { find "$E2E_TMP/snapshots" -type f 2>/dev/null | wc -l; }
rooms() { curl -s "$base/live/rooms" | python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("data",d); print(len(d["rooms"] if isinstance(d,dict) else d))'; }

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 20 || fail "test stream not playable"

# The rebound page acts on nothing: no room, no lock, no snapshot.
before="$(rooms)"
[ "$(code -X POST "${rebound[@]}" -d '{}' "$base/live/rooms")" = 403 ] || fail "rebound create room"
[ "$(rooms)" = "$before" ] || fail "a refused create made a room"
[ "$(code -X POST "${rebound[@]}" --data '{"room_id":"m1"}' "$base/meeting/api/rooms")" = 403 ] || fail "rebound meeting room"
[ "$(code -X POST "${rebound[@]}" "$base/meeting/api/rooms/m1/lock")" = 403 ] || fail "rebound lock"
[ "$(code "${rebound[@]}" "$base/snap/take/live/src")" = 403 ] || fail "rebound snapshot"
[ "$(code "${rebound[@]}" "$base/snap/api/live/src")" = 403 ] || fail "rebound snapshot api"
[ "$(code -H "Host: evil.example:$P" "$base/snap/take/live/src")" = 403 ] || fail "rebound name without origin"
# An image on a page of another site.
[ "$(code -H 'Sec-Fetch-Site: cross-site' "$base/snap/take/live/src")" = 403 ] || fail "cross-site image"
[ "$(code -H 'Sec-Fetch-Site: same-site' "$base/snap/take/live/src")" = 403 ] || fail "same-site page of another port"
[ "$(code -H 'Sec-Fetch-Site: cross-site' "$base/live/robots/files")" = 403 ] || fail "cross-site folder listing"
# Sec-Fetch-Site that is not exactly one token (a list in one field, a token in capitals, one
# unknown) is taken for cross-site, GET or POST: sent on a raw socket as a page could not help it.
cat >"$E2E_TMP/site.py" <<'PYEOF'
import socket, sys
port, method, path, site = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
body = sys.argv[5].encode() if len(sys.argv) > 5 else b""
head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nSec-Fetch-Site: {site}\r\nConnection: close\r\n"
if body:
    head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(head.encode() + b"\r\n" + body)
reply = b""
while chunk := s.recv(65536):
    reply += chunk
print(reply.split(b" ", 2)[1].decode())
PYEOF
i=0
for site in "cross-site, same-origin" "same-origin, cross-site" "same-origin,none" "none, same-origin" "SAME-ORIGIN" "same-planet"; do
  i=$((i + 1))
  [ "$(python3 "$E2E_TMP/site.py" "$P" POST /meeting/api/rooms "$site" "{\"room_id\":\"list$i\"}")" = 403 ] ||
    fail "Sec-Fetch-Site '$site' created a meeting room"
  [ "$(code "$base/meeting/api/rooms/list$i")" != 200 ] || fail "a refused Sec-Fetch-Site '$site' made room list$i"
  [ "$(python3 "$E2E_TMP/site.py" "$P" GET /snap/take/live/src "$site")" = 403 ] || fail "Sec-Fetch-Site '$site' snapshot"
done
[ "$(python3 "$E2E_TMP/site.py" "$P" POST /meeting/api/rooms same-origin '{"room_id":"list0"}')" = 200 ] ||
  fail "the exact same-origin token refused"
[ "$(code "$base/meeting/api/rooms/list0")" = 200 ] || fail "the same-origin room was not made"
sleep 1
[ "$(snaps)" = 0 ] || fail "a refused snapshot wrote a file: $(find "$E2E_TMP/snapshots" -type f)"

# The server's own names act.
[ "$(code -H "Host: localhost:$P" -H 'Sec-Fetch-Site: same-origin' "$base/snap/take/live/src")" = 200 ] || fail "own snapshot"
[ "$(snaps)" = 1 ] || fail "own snapshot wrote no file"
[ "$(code -X POST -H "Host: media.example:$P" -H "Origin: http://media.example:$P" --data '{"room_id":"m2"}' \
  "$base/meeting/api/rooms")" = 200 ] || fail "configured name"
[ "$(code -X POST -H "Host: media.example.evil:$P" --data '{"room_id":"m3"}' "$base/meeting/api/rooms")" = 403 ] ||
  fail "a longer name passed"
[ "$(code -X POST -H "Host: 127.0.0.1:1" --data '{"room_id":"m3"}' "$base/meeting/api/rooms")" = 403 ] ||
  fail "a loopback literal with another port passed"
# Guarded reads give no CORS header to a page of another origin.
hdr="$(curl -s -D - -o /dev/null -H 'Origin: http://evil.example' "$base/debug/config" | tr -d '\r')"
echo "$hdr" | grep -qi '^Access-Control-Allow-Origin' && fail "debug read answered CORS: $hdr"
stop_server

# --- login on ------------------------------------------------------------------------------------
write_config "$cfg"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: "boss"\n    password: "s3cret-door"/' "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
debug:
  enable: true
transcode:
  enable: true
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
P="$HTTP_PORT"
rebound=(-H "Host: evil.example:$P" -H "Origin: http://evil.example:$P")
# The right login does not carry a rebound page.
[ "$(code -u boss:s3cret-door -X POST "${rebound[@]}" -d '{}' "$base/live/rooms")" = 403 ] || fail "rebound with login"
[ "$(code -u boss:s3cret-door -H 'Sec-Fetch-Site: cross-site' "$base/snap/take/live/src")" = 403 ] ||
  fail "cross-site with login"
[ "$(code -u boss:s3cret-door "${rebound[@]}" "$base/users/api/users")" = 403 ] || fail "rebound user list with login"
for path in /users/api/users "/users/api/users/search?keyword=user" /users/api/users/user_001 \
  /users/api/users/user_001/rooms /customer-service/sessions /meeting/api/reservations /cluster/api/servers \
  /cluster/api/sessions /cluster/api/status/local "/cluster/api/redirect/decision?stream_path=live/x" \
  /transcode/api/config /transcode/api/list /test/cases /test/ /debug/config /debug/stats /live/robots \
  /room_report/stats/r1 /report/rooms /meeting/api/rooms /meeting/api/rooms/m1/users; do
  [ "$(code "$base$path")" = 401 ] || fail "$path without login: $(code "$base$path")"
  got="$(code -u boss:s3cret-door "$base$path")"
  [ "$got" = 200 ] || fail "$path with login: $got"
done
# What an app's viewers read stays open.
for path in /live/rooms /customer-service/stats /room_report/stats; do
  [ "$(code "$base$path")" = 200 ] || fail "$path without login: $(code "$base$path")"
done
# The test cases' event stream carries their addresses too.
[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' -H 'Accept: text/event-stream' "$base/test/sse/cases")" = 401 ] ||
  fail "test case events without login"
[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' -u boss:s3cret-door -H 'Accept: text/event-stream' \
  "$base/test/sse/cases")" = 200 ] || fail "test case events with login"
# A ticket is an act: the login, or the cluster's secret.
[ "$(code -X POST -d '{"stream_path":"live/x","limit":-1}' "$base/cluster/api/allocate/play")" = 401 ] ||
  fail "allocation without login"
stop_server
echo "PASS: guard names"
