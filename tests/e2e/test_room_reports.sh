#!/usr/bin/env bash
# Room reports against the real server: a publishing member's heartbeat carries the server's
# figures of its RTMP stream merged with the client's, a viewer's heartbeat points its down-stream
# row at its own row, one leave report per stay, the session row and the day's statistics, the
# /room_report/ API, stale sessions closed after a crash, retention at start-up, and the API
# answering from memory without a database.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
need_command ffmpeg ffmpeg
need_command curl curl
CLIENT="$E2E_DIR/peers/room_report_client.py"
DB="$E2E_TMP/test.db"
q() { sqlite3 -cmd ".timeout 3000" "$DB" "$1"; }
api() { curl -sS --max-time 5 "$@"; }

# Polls a query until it prints the expected text (about five seconds).
wait_row() {
  local sql="$1" want="$2" got="" i
  for ((i = 0; i < 50; i++)); do
    got="$(q "$sql" 2>/dev/null || true)"
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  fail "$sql: got '$got', want '$want'"
}

write_config "$E2E_TMP/config.yaml"
printf 'room:\n  live:\n    report_retention_days: 7\n' >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/r1/u1" 20
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/r1/u1" 15 || fail "the test stream never came up"
timeout 90 "$PY" "$CLIENT" main "$HTTP_PORT" || fail "room client scenario"

# The publisher's heartbeat: the server's picture size and codec, the client's rtt and volume.
wait_row "SELECT up_video_width, up_video_height, up_video_codec <> '', up_rtt, up_audio_volume FROM report_heartbeats WHERE user_id='u1' ORDER BY id DESC LIMIT 1" "640|360|1|40|80"
# The viewer's heartbeat: its down-stream row for u1 belongs to that very row.
wait_row "SELECT COUNT(*) FROM report_heartbeat_downstream d JOIN report_heartbeats h ON h.id = d.heartbeat_id WHERE h.user_id='u2' AND d.remote_user_id='u1'" "1"
[ "$(q "SELECT COUNT(*) FROM report_heartbeat_downstream WHERE heartbeat_id NOT IN (SELECT id FROM report_heartbeats)")" = 0 ] || fail "down-stream rows without their heartbeat"

# One leave report per stay, its data the ten fields in record order, the stay about two seconds.
wait_row "SELECT COUNT(*) FROM report_leave_rooms WHERE room_id='r1' AND user_id='u2'" "1"
data="$(q "SELECT data FROM report_leave_rooms WHERE user_id='u2'")"
"$PY" - "$data" <<'PY' || fail "leave data: $data"
import json, sys
d = json.loads(sys.argv[1])
keys = ["room_id", "user_id", "uint64_start_time", "uint64_send_request_exit_room_cmd_start_time",
        "uint64_send_request_exit_room_cmd_end_time", "uint64_end_time", "int32_send_request_exit_room_cmd_ret",
        "int32_end_ret", "uint32_joining_duration", "msg_client_join_info"]
assert list(d) == keys, list(d)
assert 1000 <= d["uint32_joining_duration"] <= 10000, d["uint32_joining_duration"]
assert d["msg_client_join_info"]["str_sdk_version"] == "2.0.0"
PY
dur="$(q "SELECT joining_duration FROM report_leave_rooms WHERE user_id='u2'")"
[ "$dur" -ge 1000 ] && [ "$dur" -le 10000 ] || fail "joining_duration $dur"

# The session and today's statistics.
wait_row "SELECT session_id = 'r1-' || started_at, ended_at > 0, peak_users FROM report_room_sessions WHERE room_id='r1'" "1|1|2"
today="$(date -u +%F)"
wait_row "SELECT live_sessions, unique_rooms FROM report_live_daily_stats WHERE date_key='$today'" "1|1"

# The report API.
api "http://127.0.0.1:${HTTP_PORT}/room_report/stats" >"$E2E_TMP/stats.json"
"$PY" - "$E2E_TMP/stats.json" <<'PY' || fail "stats: $(cat "$E2E_TMP/stats.json")"
import json, sys
s = json.load(open(sys.argv[1]))
assert sorted(s) == ["rooms", "sessions", "total_rooms"], list(s)
rooms = {r["room_id"]: r for r in s["rooms"]}
assert rooms["r1"]["leave_report_count"] == 2 and rooms["r1"]["unique_user_count"] == 2, rooms["r1"]
assert rooms["_global"]["kv_report_count"] > 0, rooms
assert s["total_rooms"] == len(s["rooms"])
PY
api "http://127.0.0.1:${HTTP_PORT}/room_report/daily" >"$E2E_TMP/daily.json"
"$PY" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert sorted(d)==["days","total_days"] and d["total_days"]==1, d' \
  "$E2E_TMP/daily.json" || fail "daily: $(cat "$E2E_TMP/daily.json")"
[ "$(api -X POST "http://127.0.0.1:${HTTP_PORT}/room_report/daily")" = "$(cat "$E2E_TMP/daily.json")" ] || fail "POST on /daily"
api "http://127.0.0.1:${HTTP_PORT}/room_report/stats/r1?start_time=0" >"$E2E_TMP/room.json"
"$PY" - "$E2E_TMP/room.json" <<'PY' || fail "room report: $(head -c 400 "$E2E_TMP/room.json")"
import json, sys
r = json.load(open(sys.argv[1]))
assert list(r) == ["heartbeat_reports", "kv_reports", "leave_reports", "summary"], list(r)
assert r["summary"]["leave_report_count"] == 2 and r["summary"]["unique_user_count"] == 2, r["summary"]
u2 = [h for h in r["heartbeat_reports"] if h["msg_user_info"]["str_identifier"] == "u2"]
assert u2 and [d["str_user_id"] for d in u2[0]["vec_down_stream_info"]] == ["u1"], u2
PY
code="$(curl -s -o "$E2E_TMP/nf.json" -w '%{http_code}' "http://127.0.0.1:${HTTP_PORT}/room_report/nope")"
[ "$code" = 404 ] && [ "$(cat "$E2E_TMP/nf.json")" = '{"error":"Not found"}' ] || fail "404: $code $(cat "$E2E_TMP/nf.json")"

# A crash while u1 is in r1; old rows put in before the restart.
timeout 90 "$PY" "$CLIENT" hold "$HTTP_PORT" r1 u1 30 >"$E2E_TMP/hold.log" 2>&1 &
track $!
wait_row "SELECT COUNT(*) FROM report_room_sessions WHERE room_id='r1' AND ended_at = 0" "1"
stop_server KILL
old=$(( ($(date +%s) - 8 * 86400) * 1000 ))
oldday="$(date -u -d '9 days ago' +%F)"
q "INSERT INTO report_heartbeats (id, room_id, user_id, timestamp_ms) VALUES (900000, 'old', 'o', $old);
   INSERT INTO report_heartbeat_downstream (heartbeat_id, remote_user_id) VALUES (900000, 'a'), (900000, 'b');
   INSERT INTO report_live_daily_stats (date_key, live_sessions) VALUES ('$oldday', 3);"
start_server "$E2E_TMP/config.yaml"
timeout 90 "$PY" "$CLIENT" hold "$HTTP_PORT" r2 u5 3 >"$E2E_TMP/hold2.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/server.log" "Closed 1 stale room sessions on startup" 10 || fail "no stale close"
wait_for_log "$E2E_TMP/server.log" "Cleaned up 4 expired report records (retention=7 days)" 10 || fail "no cleanup line"
wait_row "SELECT COUNT(*) FROM report_room_sessions WHERE room_id='r2' AND ended_at = 0" "1"
sleep 0.5
[ "$(q "SELECT COUNT(*) FROM report_room_sessions WHERE room_id='r2' AND ended_at = 0")" = 1 ] || fail "the new session was closed"
[ "$(q "SELECT COUNT(*) FROM report_heartbeats WHERE room_id='old'")$(q "SELECT COUNT(*) FROM report_heartbeat_downstream WHERE heartbeat_id=900000")$(q "SELECT COUNT(*) FROM report_live_daily_stats WHERE date_key='$oldday'")" = 000 ] || fail "old rows kept"
[ "$(q "SELECT COUNT(*) FROM report_live_daily_stats WHERE date_key='$today'")" = 1 ] || fail "today's row deleted"
stop_server

# Without a database the API answers from memory.
write_config "$E2E_TMP/config.yaml"
"$PY" - "$E2E_TMP/config.yaml" <<'PY'
import sys
p = sys.argv[1]
lines = open(p).read().split("\n")
out, skip = [], False
for l in lines:
    if l == "  db:":
        skip = True
        continue
    if skip and l.startswith("    "):
        continue
    skip = False
    out.append(l)
open(p, "w").write("\n".join(out))
PY
start_server "$E2E_TMP/config.yaml"
timeout 90 "$PY" "$CLIENT" hold "$HTTP_PORT" r1 m1 0.5 >/dev/null 2>&1 || fail "memory-mode client"
n=""
for _ in $(seq 1 30); do
  n="$(api "http://127.0.0.1:${HTTP_PORT}/room_report/stats/r1" | "$PY" -c 'import json,sys; s=json.load(sys.stdin)["summary"]; print(s["heartbeat_report_count"], s["leave_report_count"])')"
  [ "$n" = "1 1" ] && break
  sleep 0.1
done
[ "$n" = "1 1" ] || fail "memory-mode room report: $n"
stop_server
echo "PASS"
