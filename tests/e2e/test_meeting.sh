#!/usr/bin/env bash
# Meeting rooms: the /meeting/api routes with curl (rooms, locks, unknown routes, reservations kept
# in test.db across a restart, templates without their password, acting routes behind the login)
# and meeting clients on the room WebSocket (host choice, moderation only by moderators, kick).
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
need_command curl curl

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/meeting/api"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

# req <method> <path> [body]: prints "<status> <body>"
req() {
  local out
  out="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$1" "$API$2" ${3:+-H 'Content-Type: application/json' --data "$3"})"
  echo "$out $(cat "$E2E_TMP/body")"
}
expect() {  # expect <what> <got> <wanted>
  [ "$2" = "$3" ] || fail "$1: got [$2], wanted [$3]"
}

# --- rooms ---------------------------------------------------------------------------------------
expect "empty list" "$(req GET /rooms)" '200 {"rooms":[],"total":0}'
expect "create" "$(req POST /rooms '{"room_id":"  r1  "}')" \
  '200 {"id":"r1","user_count":0,"is_locked":false,"is_recording":false,"host_id":null}'
expect "blank id" "$(req POST /rooms '{"room_id":"   "}')" '400 room_id is required'
expect "no id" "$(req POST /rooms '{}')" '400 invalid json body'
ctype="$(curl -s -o /dev/null -w '%{content_type}' -X POST --data '{}' "$API/rooms")"
case "$ctype" in text/plain*) ;; *) fail "content type of a refusal: $ctype" ;; esac
expect "lock" "$(req POST /rooms/r1/lock)" '200 {}'
req GET /room/r1 | grep -q '"is_locked":true' || fail "lock not shown: $(req GET /room/r1)"
out="$(req GET /rooms/reservations)"
case "$out" in "404 "*'"hint":"Reservation list is GET /meeting/api/reservations.'*) ;; *) fail "hint: $out" ;; esac
expect "patch" "$(req PATCH /rooms)" '404 {"error":"meeting_route_not_found","method":"PATCH","path":"/rooms"}'

# --- reservations --------------------------------------------------------------------------------
resv() {  # resv <start_time> <minutes>
  printf '{"room_id":"r1","room_name":"Board","host_user_id":"h1","host_user_name":"H","start_time":"%s",' "$1"
  printf '"duration_minutes":%s,"timezone":"UTC+08:00","participants":[" u1 ","","   ","u2"],' "$2"
  printf '"has_password":false,"mute_all":false,"mute_video_all":false}'
}
expect "local start time" "$(req POST /reservations "$(resv 2024-05-01T08:30:00 30)")" \
  '400 start_time must be RFC3339 format'
out="$(req POST /reservations "$(resv 2099-05-01T08:30:00Z 30)")"
case "$out" in "200 "*) ;; *) fail "create reservation: $out" ;; esac
future_id="$(echo "${out#200 }" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
parts="$(sqlite3 -cmd ".timeout 3000" "$DB" "select participants from meeting_reservations where id='$future_id'")"
expect "stored participants" "$parts" '["u1","u2"]'
started="$("$PY" -c 'import datetime as d; print((d.datetime.now(d.timezone.utc)-d.timedelta(minutes=1)).strftime("%Y-%m-%dT%H:%M:%SZ"))')"
out="$(req POST /reservations "$(resv "$started" 30)")"
running_id="$(echo "${out#200 }" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
expect "update in progress" "$(req PUT "/reservations/$running_id" "$(resv 2099-06-01T08:30:00Z 30)")" \
  '400 会议进行中，无法修改'
pids=()
for i in $(seq 1 20); do
  curl -s -m 10 -X POST -H 'Content-Type: application/json' --data "$(resv 2099-07-01T08:30:00Z 30)" \
    "$API/reservations" >"$E2E_TMP/par.$i" &
  pids+=($!)
done
wait "${pids[@]}"
ids="$(cat "$E2E_TMP"/par.* | "$PY" -c 'import json,sys
dec = json.JSONDecoder(); s = sys.stdin.read(); i = 0; out = []
while i < len(s):
    v, i = dec.raw_decode(s, i); out.append(v["id"])
print(len(out), len(set(out)))')"
expect "parallel creates" "$ids" "20 20"
rows="$(sqlite3 -cmd ".timeout 3000" "$DB" "select count(*) from meeting_reservations")"
expect "stored rows" "$rows" 22
# Instants the server's clock cannot hold are refused, not stored to be deleted as expired; a
# meeting next year is kept and listed.
for bad in "2263-01-01T00:00:00Z 30" "9999-12-31T23:59:59Z 30" "2262-04-11T23:00:00Z 2147483647"; do
  out="$(req POST /reservations "$(resv ${bad% *} ${bad#* })")"
  case "$out" in "400 start_time"* | "400 duration_minutes"*) ;; *) fail "reservation ${bad}: $out" ;; esac
done
next_year="$("$PY" -c 'import datetime as d; print((d.datetime.now(d.timezone.utc)+d.timedelta(days=365)).strftime("%Y-%m-%dT%H:%M:%SZ"))')"
out="$(req POST /reservations "$(resv "$next_year" 2147483)")"
case "$out" in "200 "*) ;; *) fail "reservation next year: $out" ;; esac
next_id="$(echo "${out#200 }" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
req GET /reservations | grep -q "\"$next_id\"" || fail "next year's reservation not listed"
rows="$(sqlite3 -cmd ".timeout 3000" "$DB" "select count(*) from meeting_reservations")"
expect "stored rows" "$rows" 23

# --- templates -----------------------------------------------------------------------------------
out="$(req POST /templates '{"name":"t","default_password":"p1","max_participants":5,"auto_record":false,"auto_lock":false,"enabled":true,"sort_order":1}')"
case "$out" in *'"default_password":"****"'*) ;; *) fail "template create: $out" ;; esac
tid="$(echo "${out#200 }" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
out="$(req PUT "/templates/$tid" '{"default_password":"****","name":"t2"}')"
case "$out" in *'"default_password":"****"'*) ;; *) fail "template update: $out" ;; esac
req GET /templates | grep -q '"default_password":"\*\*\*\*"' || fail "template list shows the password"
req GET /templates | grep -q 'p1' && fail "password p1 shown"

# --- meeting clients -----------------------------------------------------------------------------
timeout 30 "$PY" "$E2E_DIR/peers/meeting_client.py" moderation "$HTTP_PORT" "$LOG" || fail "moderation scenario"
grep -Eq "Room m1 (is now )?locked" "$LOG" || fail "the room service did not lock m1"
timeout 30 "$PY" "$E2E_DIR/peers/meeting_client.py" together "$HTTP_PORT" "$LOG" || fail "together scenario"
hosts="$(grep -c "User joined meeting room=m2 user=a[12] role=Host" "$LOG" || true)"
expect "hosts of m2" "$hosts" 1

# --- restart: the reservation is still there -----------------------------------------------------
stop_server
start_server "$E2E_TMP/config.yaml"
req GET /reservations | grep -q "\"id\":\"$future_id\"" || fail "reservation lost over a restart"
stop_server

# --- login on: acting routes need it, and so do the reads of rooms (hosts and members) -------------
"$PY" - "$E2E_TMP/config.yaml" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"meet-pass-5521\"\n", 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST --data '{"room_id":"x1"}' "$API/rooms")"
expect "create without login" "$code" 401
code="$(curl -s -o /dev/null -w '%{http_code}' -u admin:meet-pass-5521 "$API/room/x1")"
expect "a refused create made a room" "$code" 404
code="$(curl -s -o /dev/null -w '%{http_code}' -u admin:meet-pass-5521 -X POST --data '{"room_id":"x1"}' "$API/rooms")"
expect "create with login" "$code" 200
for path in /rooms /room/x1 /rooms/x1 /rooms/x1/users; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "$API$path")"
  expect "read of $path without login" "$code" 401
done
code="$(curl -s -o /dev/null -w '%{http_code}' -u admin:meet-pass-5521 "$API/rooms/x1/users")"
expect "read of the members with login" "$code" 200
code="$(curl -s -o /dev/null -w '%{http_code}' "$API/templates")"
expect "open read without login" "$code" 200
stop_server
echo "PASS"
