#!/usr/bin/env bash
# Fields no plugin reads, with curl and sqlite3: a save naming one (at the top, inside a shared
# section, in a spelling no reader takes, in an element of a list, a 4 MB one) is refused with 400
# naming it and stores nothing, and so is a map of named entries of megabytes; spellings the
# readers take and the user-named entries of a map are kept. A replaced configuration file is
# written as sent, and the reply names what the next start will ignore of it. At start each
# misspelt key or section of the file and of the stored item is named by one WARN, and the server
# runs as configured.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
q() { sqlite3 "$db" "$1"; }
call() {
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data-binary "@$2" "$1"
}
body() { head -c 400 "$E2E_TMP/body"; }
put() {  # put <plugin> <config JSON>: the status
  printf '{"config":%s,"persistent":true}' "$2" >"$E2E_TMP/req"
  call "$api/$1" "$E2E_TMP/req"
}
stored() { q "SELECT config_value FROM config_items WHERE config_key='plugin.$1'"; }

OSTRIVEL_CONFIG="$E2E_TMP/replaced.yaml" start_server "$E2E_TMP/config.yaml"

# A replaced configuration file is the operator's own and is written as sent, but the reply names
# what the next start will ignore of it, as that start's WARNs will.
/usr/bin/python3 -c 'import json; print(json.dumps({"content": "global:\n  log_levle: info\n  LogLevel: info\nrtmpp:\n  enable: true\nrtmp:\n  chunk_size: 4096\n  chunk_sise: 1\n", "reload": False}))' >"$E2E_TMP/file"
[ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/file" "http://127.0.0.1:${HTTP_PORT}/api/config/file")" = 200 ] ||
  fail "file replace: $(body)"
grep -q 'chunk_sise: 1' "$E2E_TMP/replaced.yaml" || fail "the file was not written as sent: $(cat "$E2E_TMP/replaced.yaml")"
/usr/bin/python3 - "$E2E_TMP/body" <<'PY' || fail "the reply does not name what will be ignored: $(body)"
import json, sys
got = json.load(open(sys.argv[1]))["data"]["ignored"]
want = ["Unknown field 'log_levle' in section 'global'", "Unknown section 'rtmpp'", "Unknown field 'chunk_sise' in section 'rtmp'"]
sys.exit(0 if got == want else 1)
PY

# Many unknown keys: at most 20 named per section, the rest counted on one line.
/usr/bin/python3 -c 'import json; print(json.dumps({"content": "rtmp:\n  chunk_size: 4096\n" + "".join("  typo_%d: 1\n" % i for i in range(45)), "reload": False}))' >"$E2E_TMP/many"
[ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/many" "http://127.0.0.1:${HTTP_PORT}/api/config/file")" = 200 ] ||
  fail "file with many unknown keys: $(body)"
/usr/bin/python3 - "$E2E_TMP/body" <<'PY' || fail "the reply does not bound the unknown keys: $(body)"
import json, sys
got = json.load(open(sys.argv[1]))["data"]["ignored"]
assert len(got) == 21 and got[-1] == "25 more unknown fields in section 'rtmp'", got
PY
cp "$E2E_TMP/config.yaml" "$E2E_TMP/many.yaml"
for i in $(seq 0 44); do echo "  typo_$i: 1" >>"$E2E_TMP/many.yaml"; done
stop_server TERM
start_server "$E2E_TMP/many.yaml"
[ "$(grep -c "Unknown field 'typo_" "$E2E_TMP/server.log")" = 20 ] && grep -qF "25 more unknown fields in section 'rtmp'" "$E2E_TMP/server.log" ||
  fail "the start does not bound its WARNs: $(grep -c 'Unknown field' "$E2E_TMP/server.log")"
stop_server TERM
OSTRIVEL_CONFIG="$E2E_TMP/replaced.yaml" start_server "$E2E_TMP/config.yaml"
/usr/bin/python3 -c 'import json; print(json.dumps({"content": "global:\n  log_levle: info\n  LogLevel: info\nrtmpp:\n  enable: true\nrtmp:\n  chunk_size: 4096\n  chunk_sise: 1\n", "reload": False}))' >"$E2E_TMP/file"
[ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/file" "http://127.0.0.1:${HTTP_PORT}/api/config/file")" = 200 ] ||
  fail "file replace: $(body)"

# The refusals: the status, the field named, and nothing stored.
while IFS='|' read -r plugin config named; do
  [ "$(put "$plugin" "$config")" = 400 ] || fail "$plugin $config: not refused: $(body)"
  body | grep -qF "$named" || fail "$plugin $config: the refusal does not name $named: $(body)"
  [ -z "$(stored "$plugin")" ] || fail "$plugin $config: stored: $(stored "$plugin")"
done <<'CASES'
rtmp|{"chunk_sise":4096}|unknown field `chunk_sise`
rtmp|{"chunk_size":8192,"publish":{"max_cuont":3}}|unknown field `publish.max_cuont`
rtmp|{"tcp":{"listen_adr":"127.0.0.1:1"},"pubilsh":{}}|unknown fields `pubilsh`, `tcp.listen_adr`
srt|{"listen_addres":"127.0.0.1:1"}|unknown field `listen_addres`
rtmp|{"CHUNK_SIZE":4096,"Chunk_Size":1}|unknown fields `CHUNK_SIZE`, `Chunk_Size`
cluster|{"role":[{"name":"a","description":"","can_access":[],"accessible_by":[],"bogus":1}]}|unknown field `role[0].bogus`
CASES
[ "$(q "SELECT count(*) FROM config_items WHERE config_key LIKE 'plugin.%'")" = 0 ] || fail "items stored: $(q 'SELECT config_key FROM config_items WHERE config_key LIKE "plugin.%"')"

# A 4 MB field is refused as well, and the plugin's read stays small.
/usr/bin/python3 -c 'import json; print(json.dumps({"config": {"chunk_sise": "x" * 4000000}, "persistent": True}))' >"$E2E_TMP/big"
[ "$(call "$api/rtmp" "$E2E_TMP/big")" = 400 ] || fail "4 MB unknown field: $(body)"
[ "$(curl -s "$api/rtmp" | wc -c)" -lt 20000 ] || fail "the read carries the refused field"
[ "$(q "SELECT count(*) FROM config_items WHERE config_key LIKE 'plugin.%'")" = 0 ] || fail "the 4 MB field was stored"

# A map of named entries is no way to store megabytes: one 3 MB password, or 200,000 rooms.
/usr/bin/python3 -c 'import json; print(json.dumps({"config": {"private_rooms": {"r": "x" * 3000000}}, "persistent": True}))' >"$E2E_TMP/big"
[ "$(call "$api/room" "$E2E_TMP/big")" = 400 ] || fail "a 3 MB map entry: $(body)"
/usr/bin/python3 -c 'import json; print(json.dumps({"config": {"private_rooms": {"r%d" % i: "pw" for i in range(200000)}}, "persistent": True}))' >"$E2E_TMP/big"
[ "$(call "$api/room" "$E2E_TMP/big")" = 400 ] || fail "200,000 map entries: $(body)"
[ -z "$(stored room)" ] || fail "an oversized map was stored: $(stored room | head -c 200)"

# What the readers take is kept: another spelling of a field, and the named entries of a map.
[ "$(put rtmp '{"ChunkSize":8000}')" = 200 ] || fail "CamelCase spelling refused: $(body)"
stored rtmp | grep -q 'ChunkSize: 8000' || fail "CamelCase spelling not stored: $(stored rtmp)"
[ "$(put room '{"private_rooms":{"any-room":"pw1234"},"verify_headers":{"X-Any":"v"}}')" = 200 ] ||
  fail "named map entries refused: $(body)"
stored room | grep -q 'any-room' || fail "map entry not stored: $(stored room)"

# At start: a misspelt key and section of the file (the global section's too) and a key of the
# stored item, one WARN each; the global section's members and their other spellings are known.
stop_server TERM
q "UPDATE config_items SET config_value = config_value || char(10) || 'stored_typo: 1' WHERE config_key='plugin.rtmp'"
section_config "$E2E_TMP/config.yaml" rtmp "  chunk_sise: 2048\n  publish:\n    max_cuont: 3"
printf 'rtmpp:\n  enable: true\n' >>"$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" global "  log_levle: info\n  LogLevel: info\n  publish:\n    max_count: 0"
start_server "$E2E_TMP/config.yaml"
for line in "Unknown field 'chunk_sise' in section 'rtmp'" "Unknown field 'publish.max_cuont' in section 'rtmp'" \
  "Unknown field 'stored_typo' in section 'rtmp'" "Unknown section 'rtmpp'" "Unknown field 'log_levle' in section 'global'"; do
  [ "$(grep -cF "$line" "$E2E_TMP/server.log")" = 1 ] || fail "not one WARN \"$line\": $(grep -F Unknown "$E2E_TMP/server.log")"
done
grep -F "Unknown" "$E2E_TMP/server.log" | grep -vqE "chunk_sise|max_cuont|stored_typo|rtmpp|log_levle" &&
  fail "a known field was named: $(grep -F Unknown "$E2E_TMP/server.log")"
# The server runs as configured: RTMP on its port, the stored chunk size in force.
seen="$(timeout 3 ffprobe -v debug "rtmp://127.0.0.1:${RTMP_PORT}/live/none" 2>&1 </dev/null | sed -n 's/.*New incoming chunk size = \([0-9]*\).*/\1/p' | head -1 || true)"
[ "$seen" = 8000 ] || fail "the stored chunk size is not in force: $seen"
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
echo "PASS: unknown fields are refused and named"
