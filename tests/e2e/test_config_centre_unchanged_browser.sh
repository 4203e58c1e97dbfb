#!/usr/bin/env bash
# What a save stores is judged by what the next start does with it, with the login on and a
# database, in headless Chromium:
# - an unchanged Save on every plugin's page stores nothing; after a restart the server starts and
#   every plugin's configuration reads as before; a field left at its default and then set in the
#   file (rtsp max_connections 50) is in force after the next restart;
# - the RTMP page shows the file's ChunkSize 2048 under chunk_size and a stored IFrameOnly ticked;
# - the SRT page with its passphrase cleared saves, and SRT then takes a caller without one;
# - curl: a persistent API save of the value in force stores the item (read with sqlite3); a save
#   of "global" and names no item can hold are refused with 400; a stored passphrase of 3 bytes
#   stops the start with a line that names the database and the way out.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
need_command sqlite3 sqlite3
need_command ffmpeg ffmpeg
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(cat "$E2E_TMP/npm.log" 2>/dev/null | tail -3)"

pass="e2e-admin-pass-5150"
secret="e2e-srt-pass-0123"
cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
srt_config "$cfg" "  passphrase: \"$secret\"\n"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s + "  ChunkSize: 2048\n")
PY
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
api="$base/api/config"
db="$E2E_TMP/test.db"
stored() { sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.$1'"; }
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -u "$auth" "$@"; }
browse() { NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_centre_in_force.js" "$base" "$auth" "$1" \
  >"$E2E_TMP/in_force.log" 2>&1 || fail "browser $1: $(cat "$E2E_TMP/in_force.log")"; }

start_server "$cfg"
# A stored IFrameOnly (the reader's alias), by a persistent API save that stores it as sent.
[ "$(code -X PUT --data '{"config":{"subscribe":{"IFrameOnly":true}},"persistent":true}' "$api/rtmp")" = 200 ] ||
  fail "storing IFrameOnly: $(cat "$E2E_TMP/body")"
browse rtmp

# Every page saved unchanged: nothing is stored, nothing in force moves.
items_before="$(sqlite3 "$db" "SELECT config_key || ':' || version FROM config_items WHERE config_key LIKE 'plugin.%' ORDER BY 1")"
E2E_AUTH="$auth" E2E_UNCHANGED="$E2E_TMP/in_force.json" NODE_PATH="$scratch/node_modules" timeout 120 node \
  "$(dirname "$0")/browser/config_centre_every_plugin.js" "$base" >"$E2E_TMP/every.log" 2>&1 ||
  fail "every plugin: $(cat "$E2E_TMP/every.log")"
grep -q "every plugin ok" "$E2E_TMP/every.log" || fail "every plugin: $(cat "$E2E_TMP/every.log")"
pages="$(grep -c ': saved unchanged, nothing stored' "$E2E_TMP/every.log")"
[ "$pages" -ge 20 ] || fail "only $pages pages saved: $(cat "$E2E_TMP/every.log")"
items_after="$(sqlite3 "$db" "SELECT config_key || ':' || version FROM config_items WHERE config_key LIKE 'plugin.%' ORDER BY 1")"
[ "$items_after" = "$items_before" ] || fail "unchanged saves stored items: $items_before -> $items_after"

stop_server TERM
start_server "$cfg"
/usr/bin/python3 - "$E2E_TMP/in_force.json" "$api" "$auth" <<'PY' || fail "configuration after the restart differs"
import base64, json, sys, urllib.request
before, api, auth = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
head = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()}
for name, config in before.items():
    try:
        now = json.load(urllib.request.urlopen(urllib.request.Request(api + "/" + name, headers=head), timeout=5))["config"]
    except urllib.error.HTTPError:
        now = None
    if now != config:
        sys.exit("%s: %s after the restart, %s before" % (name, json.dumps(now)[:300], json.dumps(config)[:300]))
print("%d plugins as before" % len(before))
PY

# A field the unchanged saves left at its default follows the file.
section_config "$cfg" rtsp "  max_connections: 50\n"
# The SRT page with its passphrase cleared.
browse srt-clear
stored srt | grep -q "passphrase: ''" || stored srt | grep -q 'passphrase: ""' || fail "srt stored: $(stored srt)"
stop_server TERM
start_server "$cfg"
code "$api/rtsp" >/dev/null
grep -q '"max_connections":50' "$E2E_TMP/body" || fail "rtsp max_connections from the file not in force: $(cat "$E2E_TMP/body")"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 20 -c:v libx264 -preset ultrafast -g 25 \
  -pix_fmt yuv420p -f mpegts "srt://127.0.0.1:${SRT_PORT}?streamid=publish:live/plain" >"$E2E_TMP/srt.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/plain" || fail "SRT without a passphrase did not publish: $(cat "$E2E_TMP/srt.log")"

# A persistent API save of the value in force stores it.
[ "$(code -X PUT --data '{"config":{"max_connections":50},"persistent":true}' "$api/rtsp")" = 200 ] ||
  fail "persistent save: $(cat "$E2E_TMP/body")"
stored rtsp | grep -qx 'max_connections: 50' || fail "rtsp stored: $(stored rtsp)"
# The global section lives in the file; a name no item can hold is the client's mistake.
[ "$(code -X PUT --data '{"config":{"log_level":"debug"},"persistent":true}' "$api/global")" = 400 ] ||
  fail "global save: $(cat "$E2E_TMP/body")"
grep -q "configuration file $cfg" "$E2E_TMP/body" || fail "global refusal: $(cat "$E2E_TMP/body")"
[ "$(code -X PUT -H 'Content-Type: application/json' --data '{"log_level":"debug"}' "$base/config/global")" = 400 ] ||
  fail "global save in the centre: $(cat "$E2E_TMP/body")"
for name in 'a%20b' '%D0%B6' 'a%00b' 'a%0Ab' '..%2F'; do
  [ "$(code -X PUT --data '{"config":{"x":1},"persistent":true}' "$api/$name")" = 400 ] || fail "$name: $(cat "$E2E_TMP/body")"
  [ "$(code -X PUT -H 'Content-Type: application/json' --data '{"x":1}' "$base/config/$name")" = 400 ] ||
    fail "centre $name: $(cat "$E2E_TMP/body")"
done
[ "$(sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key='plugin.global' OR config_key LIKE 'plugin.a%'")" = 0 ] ||
  fail "a refused name was stored"
stop_server TERM

# A stored passphrase the start cannot use: the start names the database and the way out.
sqlite3 "$db" "UPDATE config_items SET config_value='passphrase: abc' WHERE config_key='plugin.srt'"
run_to_failed_start "$cfg" srt
grep -q "Failed to start plugin 'srt': the stored configuration of 'srt' (database): the passphrase must be 10 to 79 bytes long; start once with SRT_ENABLE=false, then Reset the SRT page or save a value that reads, then start without it" \
  "$E2E_TMP/server.log" || fail "failed start: $(grep -i 'srt' "$E2E_TMP/server.log" | tail -5)"
SRT_ENABLE=false start_server "$cfg"
stop_server TERM
echo ok
