#!/usr/bin/env bash
# The configuration API with curl: list, read, errors, two persistent saves of rtmp (checked in the
# database with the sqlite3 shell: one YAML item at version 2, two version rows, two audit rows, no
# secret in clear), a changed chunk_size seen by the next RTMP connection, reloads, and a second run
# that opens the secret stored by the first with the same key file.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
secret="e2e-stream-secret-4711"
q() { sqlite3 "$db" "$1"; }
# status and body of one request: call <method> <url> [body]
call() {
  local m="$1" u="$2" b="${3:-}"
  if [ -n "$b" ]; then
    curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$m" -H 'Content-Type: application/json' --data "$b" "$u"
  else
    curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$m" "$u"
  fi
}
body() { cat "$E2E_TMP/body"; }
# The chunk size a new RTMP connection is told (ffprobe reports it at debug level).
chunk_seen() {
  timeout 2 ffprobe -v debug "rtmp://127.0.0.1:${RTMP_PORT}/live/none" 2>&1 | sed -n 's/.*New incoming chunk size = \([0-9]*\).*/\1/p' | head -1
}
rtmp_conf() {  # rtmp_conf <chunk_size> <key>
  printf '{"config":{"enable":true,"chunk_size":%s,"tcp":{"listen_addr":"127.0.0.1:%s"},"publish":{"key":"%s"}},"persistent":true}' \
    "$1" "$RTMP_PORT" "$2"
}

start_server "$E2E_TMP/config.yaml"
grep -q "configuration changes are accepted from loopback clients only" "$E2E_TMP/server.log" || fail "no warning about loopback-only changes"

[ "$(call GET "$api")" = 200 ] || fail "list: $(body)"
body | grep -q '{"name":"rtmp","enabled":true,"source":"database","has_db_config":true}' || fail "list body: $(body)"
body | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(d["total"] != len(d["plugins"]))' ||
  fail "list total: $(body)"
[ "$(call GET "$api/rtmp")" = 200 ] || fail "read: $(body)"
body | grep -q '^{"plugin":"rtmp","config":{.*"listen_addr":"127.0.0.1:'"$RTMP_PORT"'".*},"source":"database","modified_at":null}$' || fail "read body: $(body)"
[ "$(call GET "$api/nosuch")" = 404 ] || fail "missing plugin status"
[ "$(body)" = "{\"error\":\"Plugin 'nosuch' not found\"}" ] || fail "missing plugin body: $(body)"
[ "$(call PUT "$api/rtmp" '{"config":')" = 400 ] || fail "bad JSON status"
body | grep -q '^{"error":"Invalid JSON: ' || fail "bad JSON body: $(body)"
[ "$(call GET "$api/reload-all")" = 405 ] || fail "GET reload-all not 405"
[ "$(body)" = '{"error":"Method not allowed"}' ] || fail "405 body: $(body)"
[ "$(call DELETE "$api/a/b/c")" = 404 ] || fail "deep path not 404"

[ "$(chunk_seen)" = 4096 ] || fail "initial chunk size: $(chunk_seen)"
[ "$(call PUT "$api/rtmp" "$(rtmp_conf 1000 "$secret")")" = 200 ] || fail "first save: $(body)"
body | grep -q "\"message\":\"Configuration for 'rtmp' updated and persisted\"" || fail "first save body: $(body)"
[ "$(chunk_seen)" = 1000 ] || fail "chunk size after the change: $(chunk_seen)"
# The mask sent back keeps the stored secret.
[ "$(call POST "$api/rtmp" "$(rtmp_conf 2000 '****')")" = 200 ] || fail "second save: $(body)"
[ "$(chunk_seen)" = 2000 ] || fail "chunk size after the second change"
[ "$(call GET "$api/rtmp")" = 200 ] || fail "read after saves"
body | grep -q '"chunk_size":2000' || fail "read after saves: $(body)"
body | grep -q '"publish":{"key":"\*\*\*\*"}' || fail "secret not masked: $(body)"

[ "$(q "SELECT version || '|' || value_type FROM config_items WHERE config_key='plugin.rtmp'")" = "2|YAML" ] || fail "item: $(q "SELECT * FROM config_items WHERE config_key='plugin.rtmp'")"
id="$(q "SELECT id FROM config_items WHERE config_key='plugin.rtmp'")"
[ "$(q "SELECT group_concat(version || change_type, ',') FROM (SELECT * FROM config_versions WHERE config_id=$id ORDER BY version)")" = "1CREATE,2UPDATE" ] || fail "version rows"
[ "$(q "SELECT count(*) FROM config_audit_logs WHERE config_key='plugin.rtmp' AND client_ip='127.0.0.1' AND result=1")" = 2 ] || fail "audit rows: $(q 'SELECT * FROM config_audit_logs')"
[ "$(q "SELECT group_concat(operation, ',') FROM (SELECT * FROM config_audit_logs WHERE config_key='plugin.rtmp' ORDER BY id)")" = "CREATE,UPDATE" ] || fail "audit operations"
sqlite3 "$db" .dump | grep -q "$secret" && fail "the secret is stored in clear"
grep -q "$secret" "$E2E_TMP/server.log" && fail "the secret reached the log"
[ "$(stat -c %a "$db.key")" = 600 ] || fail "key file permissions $(stat -c %a "$db.key")"

[ "$(call POST "$api/reload-all")" = 200 ] || fail "reload-all: $(body)"
body | grep -q '"success":true,"message":"All configurations reloaded from database","reloaded_plugins":\["rtmp"\]' || fail "reload-all body: $(body)"
[ "$(call POST "$api/rtmp/reload")" = 200 ] || fail "reload one: $(body)"
[ "$(call POST "$api/flv/reload")" = 404 ] || fail "reload of a plugin without stored configuration: $(body)"

stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"

# Second run: the stored configuration is in force from the start, and the secret opens again.
start_server "$E2E_TMP/config.yaml"
[ "$(chunk_seen)" = 2000 ] || fail "stored chunk size not used after restart"
[ "$(call PUT "$api/rtmp" "$(rtmp_conf 3000 '****')")" = 200 ] || fail "save after restart: $(body)"
stored="$(q "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'" | sed -n 's/^ *key: *//p')"
case "$stored" in ENC:AES-256-GCM:1:*) ;; *) fail "stored form: $stored" ;; esac
opened="$(/usr/bin/python3 - "$db.key" "$stored" <<'PY'
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(open(sys.argv[1]).read().strip())
raw = base64.b64decode(sys.argv[2].split(":", 3)[3])
print(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
PY
)" || fail "stored value does not open with the key file"
[ "$opened" = "$secret" ] || fail "the secret changed across runs: $opened"
stop_server TERM
echo "ok"
