#!/usr/bin/env bash
# What the configuration centre and the configuration API store is valid and takes effect, checked
# with curl, sqlite3 and ffprobe against the real server: a refused value answers 400 naming the
# field and adds no version row; "RTMP" and "rtmp" reach one stored item; "applied" names only
# what the plugin applied live (the chunk size a new RTMP connection is told) while the listener
# stays where it was; a save stores only the changed fields, so a later edit of the file's listen
# address still takes effect at the next start; a reset leaves the file's address, on which RTMP
# serves after a restart; a save without a plugin name is refused.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 shell missing"; exit 77; }
command -v ffprobe >/dev/null || { echo "SKIP: ffprobe missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
centre="http://127.0.0.1:${HTTP_PORT}/config"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
q() { sqlite3 "$db" "$1"; }
call() {  # call <method> <url> [body]: the status; the body in $E2E_TMP/body
  local m="$1" u="$2" b="${3:-}"
  if [ -n "$b" ]; then
    curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$m" -H 'Content-Type: application/json' --data "$b" "$u"
  else
    curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$m" "$u"
  fi
}
body() { cat "$E2E_TMP/body"; }
json_field() { /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps(eval(sys.argv[2], {"d": d}), separators=(",", ":")))' "$E2E_TMP/body" "$1"; }
# The chunk size a new RTMP connection on <port> is told; empty when nothing serves RTMP there.
chunk_seen() {
  timeout 3 ffprobe -v debug "rtmp://127.0.0.1:$1/live/none" 2>&1 | sed -n 's/.*New incoming chunk size = \([0-9]*\).*/\1/p' | head -1
}
versions() { q "SELECT count(*) FROM config_versions v JOIN config_items i ON i.id=v.config_id WHERE i.config_key='plugin.rtmp'"; }
set_file_rtmp_port() {  # the rtmp section's listen address in the file
  sed -i "s#listen_addr: \"127.0.0.1:${RTMP_PORT}\"#listen_addr: \"127.0.0.1:$1\"#" "$E2E_TMP/config.yaml"
  RTMP_PORT="$1"
}

start_server "$E2E_TMP/config.yaml"
[ "$(chunk_seen "$RTMP_PORT")" = 4096 ] || fail "RTMP does not serve on the file's port"

# Letter case: one item, under the lower-case name.
[ "$(call PUT "$api/RTMP" '{"config":{"chunk_size":1000},"persistent":true}')" = 200 ] || fail "API save: $(body)"
[ "$(q "SELECT count(*) FROM config_items WHERE config_key='plugin.RTMP'")" = 0 ] || fail "an upper-case item was stored"
[ "$(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")" = "chunk_size: 1000" ] ||
  fail "stored item: $(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")"
[ "$(chunk_seen "$RTMP_PORT")" = 1000 ] || fail "the change did not reach new connections"
[ "$(call GET "$centre/Rtmp")" = 200 ] || fail "source view by another spelling: $(body)"
[ "$(json_field 'd["data"]["sources"]["chunk_size"]["source"]')" = '"database"' ] || fail "chunk_size not from the database: $(body)"
[ "$(json_field 'd["data"]["sources"]["tcp.listen_addr"]["source"]')" = '"file"' ] || fail "listen address not from the file: $(body)"

# A value the plugin's reader refuses: 400 naming the field (the shape check says so too), no new
# version, nothing changed.
before="$(versions)"
[ "$(call PUT "$centre/rtmp" '{"chunk_size":"abc","enable":true}')" = 400 ] || fail "invalid chunk_size accepted: $(body)"
body | grep -q 'chunk_size' || fail "the refusal does not name the field: $(body)"
[ "$(call PUT "$api/rtmp" '{"config":{"tcp":{"listen_addr":""}},"persistent":true}')" = 400 ] || fail "empty listen address accepted: $(body)"
body | grep -q 'tcp.listen_addr' || fail "the refusal does not name the address: $(body)"
[ "$(call POST "$centre/validate" '{"plugin":"rtmp","config":{"chunk_size":"abc"}}')" = 200 ] || fail "validate: $(body)"
[ "$(json_field 'd["data"]["valid"]')" = false ] || fail "validate passed a value the plugin refuses: $(body)"
body | grep -q 'chunk_size' || fail "validate does not name the field: $(body)"
[ "$(versions)" = "$before" ] || fail "a refused change added a version row"
[ "$(chunk_seen "$RTMP_PORT")" = 1000 ] || fail "a refused change took effect"
[ "$(call PUT "$centre" '{"enable":true}')" = 400 ] || fail "a save without a plugin name: $(body)"
[ "$(q "SELECT count(*) FROM config_items WHERE config_key='plugin.'")" = 0 ] || fail "an item without a name was stored"

# Whether RTMP runs is the start's to decide: a stored `enable` is refused with the way that works.
before="$(versions)"
other="$(free_port)"
[ "$(call PUT "$centre/rtmp" "{\"enable\":false,\"chunk_size\":2000,\"tcp\":{\"listen_addr\":\"127.0.0.1:${other}\"}}")" = 400 ] ||
  fail "a stored enable was taken: $(body)"
body | grep -qF 'RTMP_ENABLE' || fail "the refusal does not give the way that works: $(body)"
[ "$(versions)" = "$before" ] || fail "a refused enable added a version row"
# applied and requires_restart: only chunk_size applies while RTMP runs.
[ "$(call PUT "$centre/rtmp" "{\"chunk_size\":2000,\"tcp\":{\"listen_addr\":\"127.0.0.1:${other}\"}}")" = 200 ] ||
  fail "save: $(body)"
[ "$(json_field 'd["data"]["applied"]')" = '["chunk_size"]' ] || fail "applied: $(body)"
[ "$(json_field 'd["data"]["requires_restart"]')" = '["tcp"]' ] || fail "requires_restart: $(body)"
[ "$(chunk_seen "$RTMP_PORT")" = 2000 ] || fail "RTMP moved or the chunk size did not apply"
[ "$(chunk_seen "$other")" = "" ] || fail "RTMP claims to serve on the new port already"

# Reset leaves an address the plugin accepts: the file's, where RTMP serves after a restart.
[ "$(call POST "$centre/reset/rtmp")" = 200 ] || fail "reset: $(body)"
[ "$(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")" = "{}" ] || fail "reset stored: $(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")"
stop_server TERM
start_server "$E2E_TMP/config.yaml"
[ "$(chunk_seen "$RTMP_PORT")" = 4096 ] || fail "RTMP does not serve on the file's address after the reset"

# A centre save stores only the changed field: a later edit of the file's address still applies.
[ "$(call PUT "$centre/rtmp" '{"chunk_size":3000,"enable":true}')" = 200 ] || fail "save: $(body)"
[ "$(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")" = "chunk_size: 3000" ] ||
  fail "the save stored more than the change: $(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")"
stop_server TERM
set_file_rtmp_port "$(free_port)"
start_server "$E2E_TMP/config.yaml"
[ "$(chunk_seen "$RTMP_PORT")" = 3000 ] || fail "after the file edit RTMP does not serve the stored chunk size on the new port"
[ "$(call POST "$api/reload-all")" = 200 ] || fail "reload-all: $(body)"
[ "$(json_field 'd["reloaded_plugins"]')" = '["rtmp"]' ] || fail "reload-all names: $(body)"
stop_server TERM
echo "ok"
