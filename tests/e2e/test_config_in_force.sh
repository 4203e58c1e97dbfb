#!/usr/bin/env bash
# What is shown is what is in force, and each fallback says whose value it replaced:
# - the file's `mp4.after_duration: "ten"`: the API and the centre's source view show the default
#   10 in force with source "default" and "the file's `ten` does not read"; the WARN names the file;
# - the same value from the environment (VX9_MP4_AFTER_DURATION) and from the database (a stored
#   item written with sqlite3): the WARN and the view name that layer;
# - an out-of-range file value that reads (`rtmp.chunk_size: 10`) is in force as written and its
#   WARN says so; a text where crontab's schema expects a whole number says its default is in force;
# - each environment line is written once per start (an override, and a variable that names no field).
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<'YAML'
  chunk_size: 10
mp4:
  after_duration: "ten"
crontab:
  check_interval: "ten"
YAML
base="http://127.0.0.1:${HTTP_PORT}"
log="$E2E_TMP/server.log"
db="$E2E_TMP/test.db"

# view <name>: the API's view and the centre's source view of a plugin, into $E2E_TMP/<name>.api and .src.
view() {
  curl -sf "$base/api/config/$1" >"$E2E_TMP/$1.api" || fail "GET /api/config/$1"
  curl -sf "$base/config/$1?view=source" >"$E2E_TMP/$1.src" || fail "GET /config/$1?view=source"
}
# shown <name> <field> <value in force> <unread text>: both views show the default in force, from
# "default", with the unread text.
shown() {
  /usr/bin/python3 - "$E2E_TMP/$1.api" "$E2E_TMP/$1.src" "$2" "$3" "$4" <<'PY' || fail "$1 views: $(cat "$E2E_TMP/$1.api")"
import json, sys
api, src, field, value, unread = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3], json.loads(sys.argv[4]), sys.argv[5]
assert api["config"][field] == value, ("api config", api["config"].get(field))
f = api["fallbacks"][field]
assert f["value"] == value and f["source"] == "default" and f["unread"] == unread, ("api fallback", f)
d = src["data"]
assert d["config"][field] == value, ("centre config", d["config"].get(field))
e = d["sources"][field]
assert e["value"] == value and e["source"] == "default" and e["unread"] == unread, ("centre source", e)
PY
}

VX9_RTMP_CHUNK_SIZE=8192 VX9_RTMP_NO_SUCH_FIELD=1 start_server "$cfg"
view mp4
shown mp4 after_duration 10 "the file's \`ten\` does not read"
# The form of the page holds the value in force, not the unread text.
curl -sf "$base/config/page/mp4" | grep -o 'name="after_duration"[^>]*' | grep -q 'value="10"' ||
  fail "mp4 page: $(curl -sf "$base/config/page/mp4" | grep -o 'name="after_duration"[^>]*')"
n="$(grep -cF "The value of \`after_duration\` in section 'mp4' does not read; its default 10 is in force in place of the file's" "$log" || true)"
[ "$n" = 1 ] || fail "mp4 WARN written $n times: $(grep -F after_duration "$log")"
grep -qF "The configuration of 'crontab' breaks its schema: \`check_interval\`: a whole number is expected, not a text; the file's value is not read, and its default 60 is in force" "$log" ||
  fail "crontab WARN: $(grep -F crontab "$log")"
# The environment's chunk_size is in force; the file's out-of-range one is named as the file's.
view rtmp
/usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["config"]; sys.exit(0 if c["chunk_size"]==8192 else 1)' \
  "$E2E_TMP/rtmp.api" || fail "rtmp chunk_size: $(cat "$E2E_TMP/rtmp.api")"
for line in "Could not resolve field path 'no_such_field' for env var 'VX9_RTMP_NO_SUCH_FIELD'" \
            "Applied 1 environment variable overrides for plugin 'rtmp'"; do
  n="$(grep -cF "$line" "$log" || true)"
  [ "$n" = 1 ] || fail "written $n times: $line"
done
# A save of the page unchanged stores nothing of the fallback.
code="$(curl -s -o "$E2E_TMP/save.json" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -d '{"after_duration":10}' "$base/config/mp4")"
[ "$code" = 200 ] && grep -q '"Nothing changed"' "$E2E_TMP/save.json" || fail "unchanged mp4 save: $code $(cat "$E2E_TMP/save.json")"
[ "$(sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key='plugin.mp4'")" = 0 ] ||
  fail "the unchanged save stored: $(sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.mp4'")"
# A value that reads, stored; the database's own value that does not read is written over it below.
code="$(curl -s -o "$E2E_TMP/save.json" -w '%{http_code}' -X PUT -d '{"config":{"after_duration":20},"persistent":true}' "$base/api/config/mp4")"
[ "$code" = 200 ] || fail "mp4 save: $code $(cat "$E2E_TMP/save.json")"
stop_server TERM

# Out of range and in force as written: named so when no environment replaces it.
start_server "$cfg"
grep -qF "The configuration of 'rtmp' breaks its schema: \`chunk_size\`: 10 is below the minimum" "$log" ||
  fail "rtmp WARN: $(grep -F "'rtmp'" "$log")"
grep "The configuration of 'rtmp' breaks its schema" "$log" | grep -qF "; the file's value is in force as written" ||
  fail "rtmp WARN says nothing of what is in force: $(grep -F "breaks its schema" "$log")"
view rtmp
/usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["config"]; sys.exit(0 if c["chunk_size"]==10 else 1)' \
  "$E2E_TMP/rtmp.api" || fail "rtmp chunk_size in force: $(cat "$E2E_TMP/rtmp.api")"
stop_server TERM

# The environment's value that does not read.
VX9_MP4_AFTER_DURATION=ten start_server "$cfg"
view mp4
shown mp4 after_duration 10 "the environment's \`ten\` does not read (VX9_MP4_AFTER_DURATION)"
grep -qF "The value of \`after_duration\` in section 'mp4' does not read; its default 10 is in force in place of the environment's (VX9_MP4_AFTER_DURATION)" "$log" ||
  fail "environment WARN: $(grep -F after_duration "$log")"
stop_server TERM

# The database's: a stored item, the file's line gone.
python3 - "$cfg" <<'PY'
import sys
p = sys.argv[1]
text = open(p).read()
open(p, "w").write(text.replace('  after_duration: "ten"\n', '  after_duration: 30\n'))
PY
sqlite3 "$db" "UPDATE config_items SET config_value='after_duration: ten' WHERE config_key='plugin.mp4'"
[ "$(sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.mp4'")" = "after_duration: ten" ] ||
  fail "no stored mp4 item"
start_server "$cfg"
view mp4
shown mp4 after_duration 10 "the database's \`ten\` does not read"
grep -qF "The value of \`after_duration\` in section 'mp4' does not read; its default 10 is in force in place of the database's" "$log" ||
  fail "database WARN: $(grep -F after_duration "$log")"
stop_server TERM
echo ok
