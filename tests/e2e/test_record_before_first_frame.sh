#!/usr/bin/env bash
# A recording stopped before its first frame is no recording: a publisher that has published but
# not sent a frame yet is recorded as FLV and as MP4, both stopped at once; neither leaves a file,
# nor a row in the recording database, nor an entry in the lists of stored recordings.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3
PY=/usr/bin/python3

write_config "$E2E_TMP/config.yaml"
mp4_record_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# A publisher that publishes and then sends nothing for a while.
"$PY" - "$RTMP_PORT" "$(dirname "$0")" >"$E2E_TMP/publisher.log" 2>&1 <<'PYEOF' &
import sys, time
sys.path.insert(0, sys.argv[2])
import rtmp_peer as rp
c = rp.Conn("127.0.0.1", int(sys.argv[1]))
rp.connect(c, "live")
c.command("releaseStream", 3, rp.amf_str("quiet"))
c.command("FCPublish", 4, rp.amf_str("quiet"))
c.command("publish", 5, rp.amf_str("quiet"), rp.amf_str("live"), msid=1, csid=8)
print("published", flush=True)
time.sleep(40)
PYEOF
track $!
wait_for_log "$E2E_TMP/publisher.log" "published" 10 || fail "the publisher did not publish: $(cat "$E2E_TMP/publisher.log")"
for ((i = 0; i < 50; i++)); do
  curl -s --max-time 5 "$base/api/streams" | grep -q "quiet" && break
  sleep 0.1
done

post() { curl -s --max-time 10 -X POST "$base/$1"; }
r="$(post flv/record/start/live/quiet)"; [ "$r" = '{"status":"started","stream":"live/quiet"}' ] || fail "FLV start: $r"
r="$(post mp4/mp4/start/live/quiet)"; [ "$r" = '{"status":"started","stream":"live/quiet"}' ] || fail "MP4 start: $r"
sleep 1
r="$(post flv/record/stop/live/quiet)"; [ "$r" = '{"status":"stopped","stream":"live/quiet"}' ] || fail "FLV stop: $r"
r="$(post mp4/mp4/stop/live/quiet)"; [ "$r" = '{"status":"stopped","stream":"live/quiet"}' ] || fail "MP4 stop: $r"
wait_for_log "$E2E_TMP/server.log" "FLV recording of live/quiet received no media" 10 || fail "the FLV recording's end was not said"
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/quiet" 10 || fail "the MP4 recording did not stop"
sleep 1

files="$(find "$E2E_TMP/recordings" "$E2E_TMP/rec" -type f 2>/dev/null || true)"
[ -z "$files" ] || fail "files left: $files"
rows="$(sqlite3 "$E2E_TMP/test.db" "select count(*) from record_streams")"
[ "$rows" = 0 ] || fail "$rows rows: $(sqlite3 "$E2E_TMP/test.db" "select type, status, duration, file_path from record_streams")"
list="$(curl -s --max-time 5 "$base/flv/record/records")"
"$PY" -c 'import json, sys; d = json.loads(sys.argv[1]); sys.exit(0 if d["count"] == 0 and d["records"] == [] else 1)' "$list" ||
  fail "FLV records: $list"
list="$(curl -s --max-time 5 "$base/mp4/mp4/records")"
grep -q 'live/quiet\|quiet' <<<"$list" && fail "MP4 records: $list"
grep -E " error .*[Rr]ecord" "$E2E_TMP/server.log" && fail "an empty recording's end was logged as an error"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS: no file and no row for recordings stopped before their first frame"
