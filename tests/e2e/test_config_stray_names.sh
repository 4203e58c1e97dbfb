#!/usr/bin/env bash
# Saves under names no plugin has are kept (a later build may bring the plugin), but their number is
# bounded: saves under ever new names from several addresses stop adding rows at the bound, while a
# name already stored and a real plugin still save.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 "sqlite3"
need_command curl "curl"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/api/config"
put() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface "127.0.0.$3" -X PUT \
    -H 'Content-Type: application/json' --data-binary "{\"config\":$2,\"persistent\":true}" "$base/$1"
}
stray_rows() { sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_items WHERE config_key LIKE 'plugin.stray%';"; }

refused=0
for i in $(seq 1 80); do
  # Objects and configurations that are no mapping take the same bound.
  if [ $((i % 2)) = 0 ]; then body='{"k":1}'; else body='[1,2]'; fi
  code="$(put "stray$i" "$body" $((i % 5 + 2)))"
  case "$code" in 200) ;; 400) refused=$((refused + 1)) ;; *) fail "stray$i answered $code" ;; esac
done
rows="$(stray_rows)"
[ "$rows" = 64 ] || fail "$rows configurations stored under names no plugin has"
[ "$refused" = 16 ] || fail "$refused saves refused, not 16"
[ "$(put stray2 '{"k":2}' 9)" = 200 ] || fail "a stored name refused"
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT config_value FROM config_items WHERE config_key = 'plugin.stray2';" | grep -c 'k: 2')" = 1 ] ||
  fail "the stored name's save not stored"
[ "$(put rtmp '{"chunk_size":4096}' 9)" = 200 ] || fail "a plugin's save refused at the bound"
[ "$(stray_rows)" = 64 ] || fail "rows grew past the bound"
stop_server
echo "PASS"
