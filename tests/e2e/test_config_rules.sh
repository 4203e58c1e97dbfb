#!/usr/bin/env bash
# Transcode publish rules through the configuration API (curl, sqlite3): a rule whose outputs nest
# 120 lists deep and a rule that is null are refused with 400 naming the rule, and nothing is
# stored; a save without one of two rules removes it, and a restart still has one rule only. A
# stored rule the plugin cannot read (written into the store behind the server's back) is named
# by a start-up WARN. Five replacements of a configuration file within one second leave five
# backups, each holding the text it replaced.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"
need_python_module yaml python3-yaml

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
transcode:
  enable: true
  local_rtmp: "rtmp://127.0.0.1:${RTMP_PORT}/live"
YAML
db="$E2E_TMP/test.db"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
q() { sqlite3 "$db" "$1"; }
call() {
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$1" -H 'Content-Type: application/json' --data-binary "$2" "$3"
}
body() { cat "$E2E_TMP/body"; }
versions() { q "SELECT count(*) FROM config_versions"; }
rules_in_store() {
  q "SELECT config_value FROM config_items WHERE config_key='plugin.transcode'" |
    /usr/bin/python3 -c 'import sys, yaml; print(" ".join(sorted((yaml.safe_load(sys.stdin.read()) or {}).get("onpub") or {})))'
}
file="$E2E_TMP/replaced.yaml"
printf 'v: 0\n' >"$file"
OSTRIVEL_CONFIG="$file" start_server "$cfg"

deep="$(/usr/bin/python3 -c 'print("[" * 120 + "]" * 120)')"
[ "$(call PUT "{\"config\":{\"onpub\":{\"^a\$\":{\"outputs\":$deep}}},\"persistent\":true}" "$api/transcode")" = 400 ] ||
  fail "120-deep outputs: $(body)"
body | grep -qF '`onpub.^a$.outputs' || fail "120-deep outputs: the field is not named: $(body)"
[ "$(call PUT '{"config":{"onpub":{"^a$":null}},"persistent":true}' "$api/transcode")" = 400 ] || fail "null rule: $(body)"
body | grep -qF '`onpub.^a$`' || fail "null rule: the field is not named: $(body)"
[ "$(versions)" = 0 ] || fail "a refused save was stored"

rule='{"outputs":[{"target":"rtmp://127.0.0.1:1/hd/$1"}]}'
[ "$(call PUT "{\"config\":{\"onpub\":{\"^a/(.+)\$\":$rule,\"^b.c/(.+)\$\":$rule}},\"persistent\":true}" "$api/transcode")" = 200 ] ||
  fail "two rules: $(body)"
[ "$(rules_in_store)" = '^a/(.+)$ ^b.c/(.+)$' ] || fail "two rules stored as: $(rules_in_store)"
[ "$(call PUT "{\"config\":{\"onpub\":{\"^b.c/(.+)\$\":$rule}},\"persistent\":true}" "$api/transcode")" = 200 ] ||
  fail "rule removed: $(body)"
[ "$(rules_in_store)" = '^b.c/(.+)$' ] || fail "after the removal the store holds: $(rules_in_store)"

# Five replacements within one second: five backups, each one the text it replaced.
for i in 1 2 3 4 5; do
  [ "$(call POST "{\"content\":\"v: $i\\n\"}" "http://127.0.0.1:${HTTP_PORT}/api/config/file")" = 200 ] || fail "replace $i: $(body)"
done
[ "$(cat "$file")" = "v: 5" ] || fail "replaced file: $(cat "$file")"
[ "$(ls "$file".bak.* | wc -l)" = 5 ] || fail "backups: $(ls "$file".bak.*)"
[ "$(cat "$file".bak.* | sort | tr '\n' ' ')" = "v: 0 v: 1 v: 2 v: 3 v: 4 " ] || fail "backups hold: $(cat "$file".bak.*)"
stop_server TERM

start_server "$cfg"
grep -q "Transcode plugin initialized: .*rules=1" "$E2E_TMP/server.log" || fail "after a restart: $(grep 'Transcode plugin' "$E2E_TMP/server.log")"
curl -s "$api/transcode" | /usr/bin/python3 -c 'import json,sys; sys.exit(list(json.load(sys.stdin)["config"]["onpub"]) != ["^b.c/(.+)$"])' ||
  fail "rules after a restart: $(curl -s "$api/transcode")"
stop_server TERM

# A stored rule the plugin cannot read: the start-up names the field.
q "UPDATE config_items SET config_value='onpub:
  \"^x\$\": null
' WHERE config_key='plugin.transcode'"
start_server "$cfg"
grep -F "The value of \`onpub.^x\$\` in section 'transcode' does not read" "$E2E_TMP/server.log" | grep -qi warn ||
  fail "no start-up WARN names the field: $(grep -i transcode "$E2E_TMP/server.log")"
stop_server TERM
echo "ok"
