#!/usr/bin/env bash
# Recording deletion over the management API against rows written with the sqlite3 shell: by id
# (file removed, row marked, a repeat is 404), by stream path (exact match only), and a LIKE
# wildcard that must match nothing.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"
DB="$E2E_TMP/test.db"
for f in a b c d; do echo data >"$E2E_TMP/$f.flv"; done
sqlite3 "$DB" "INSERT INTO record_streams (id, start_time, filename, type, file_path, stream_path) VALUES
  (1, '2026-01-01T00:00:00Z', 'a', 'flv', '$E2E_TMP/a.flv', 'live/cam1'),
  (2, '2026-01-01T00:01:00Z', 'b', 'flv', '$E2E_TMP/b.flv', 'live/cam10'),
  (3, '2026-01-01T00:02:00Z', 'c', 'flv', '$E2E_TMP/c.flv', 'live/cam1'),
  (4, '2026-01-01T00:03:00Z', 'd', 'flv', '$E2E_TMP/d.flv', 'live/x%y');" || fail "sqlite3 insert"

out="$(curl -s -X DELETE "$API/record/delete?id=1")"
echo "$out" | grep -q '"deleted_count":1' || fail "delete by id: $out"
[ ! -e "$E2E_TMP/a.flv" ] || fail "file of id 1 still there"
at="$(sqlite3 "$DB" 'SELECT deleted_at FROM record_streams WHERE id=1')"
# The text form the other timestamps of the schema have, not a count of seconds.
[[ "$at" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\+00:00$ ]] || fail "row 1 marked as '$at'"
code="$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$API/record/delete?id=1")"
[ "$code" = 404 ] || fail "repeat delete gave $code"

out="$(curl -s -X DELETE "$API/record/delete?stream_path=live/cam1")" || fail "server died"
echo "$out" | grep -q '"deleted_count":1' || fail "delete by path: $out"
[ ! -e "$E2E_TMP/c.flv" ] || fail "file of id 3 still there"
[ -e "$E2E_TMP/b.flv" ] || fail "live/cam10 lost its file"
[ -z "$(sqlite3 "$DB" 'SELECT deleted_at FROM record_streams WHERE id=2')" ] || fail "live/cam10 row marked"

out="$(curl -s -X DELETE "$API/record/delete?stream_path=%25")"
echo "$out" | grep -q '"deleted_count":0' || fail "wildcard deleted rows: $out"
[ -e "$E2E_TMP/d.flv" ] || fail "wildcard removed a file"
echo "ok"
