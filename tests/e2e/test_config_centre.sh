#!/usr/bin/env bash
# The configuration centre with curl: the overview envelope, a schema record, the global source view
# with an environment override, the shape check, a save that keeps the fields the page did not send,
# a reset, 405 with Allow, the HTML pages and their titles, escaping of a hostile plugin name, and no
# secret of the configuration in any page or reply.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
admin_secret="e2e-admin-secret-5521"
publish_secret="e2e-publish-key-8830"
hostile="x'</script><script>alert(1)</script>"
python3 - "$E2E_TMP/config.yaml" "$admin_secret" "$publish_secret" "$hostile" <<'PY'
import sys
p, a, k, h = sys.argv[1:5]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    password: \"%s\"\n  publish:\n    key: \"%s\"\n" % (a, k), 1)
s += "  publish:\n    key: \"%s\"\n\"%s\":\n  enable: true\n" % (k, h.replace('"', '\\"'))
open(p, "w").write(s)
PY
base="http://127.0.0.1:${HTTP_PORT}/config"
VX9_GLOBAL_LOG_LEVEL=debug start_server "$E2E_TMP/config.yaml"
get() {  # get <path> [curl args]: the status; the body in $E2E_TMP/body, every body kept for the secret check
  local p="$1"; shift
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' "$@" "$base$p"
  cp "$E2E_TMP/body" "$E2E_TMP/b$(date +%s%N)"
}
last() { cat "$E2E_TMP/body"; }

[ "$(get "")" = 200 ] || fail "overview"
python3 - "$E2E_TMP/body" <<'PY' || fail "overview envelope: $(last)"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["code"] == 0 and d["message"] == "success", d
assert sorted(d["data"]) == ["count", "global", "global_schema", "plugin_list", "plugins"], sorted(d["data"])
assert d["data"]["count"] == len(d["data"]["plugin_list"]) >= 26
assert d["data"]["global"]["admin"]["password"] == "****"
assert "rtmp" in d["data"]["plugins"]
PY
[ "$(get /schema/rtmp)" = 200 ] || fail "schema"
last | grep -q '"title":"RTMP Plugin Configuration"' || fail "schema body: $(last | head -c 300)"
[ "$(get /schema/nosuch)" = 404 ] || fail "missing schema"
last | grep -q "\"message\":\"Plugin 'nosuch' not found or schema not available\"" || fail "missing schema body"
[ "$(get /global)" = 200 ] || fail "global source view"
last | grep -q '"log_level":{"source":"environment","source_detail":"VX9_GLOBAL_LOG_LEVEL","source_display":"环境变量","value":"debug"}' \
  || fail "environment layer not shown: $(last | head -c 400)"
[ "$(get /validate -X POST -d '{"plugin":"rtmp","config":{}}')" = 200 ] || fail "validate"
last | grep -q '"message":"Validation passed"' || fail "validate body"
[ "$(get /validate -X POST -d '{"plugin":"rtmp","config":[]}')" = 400 ] || fail "validate failure"
last | grep -q "\"message\":\"Missing or invalid 'config' field\"" || fail "validate failure body: $(last)"
[ "$(get /validate -X POST -d '{"config":{}}')" = 400 ] || fail "validate without plugin"
last | grep -q "\"message\":\"Missing 'plugin' field\"" || fail "validate without plugin body"
[ "$(get /reset/rtmp -D "$E2E_TMP/headers")" = 405 ] || fail "GET reset not 405"
grep -qi '^Allow: GET, POST, PUT' "$E2E_TMP/headers" || fail "no Allow header"

[ "$(get /rtmp -X PUT -d '{"chunk_size":8192,"publish":{"key":"****"}}')" = 200 ] || fail "save: $(last)"
last | grep -q '"message":"Configuration updated successfully"' || fail "save body: $(last)"
api="$(curl -s "http://127.0.0.1:${HTTP_PORT}/api/config/rtmp")"
echo "$api" | grep -q '"chunk_size":8192' || fail "saved value not read back: $api"
echo "$api" | grep -q "\"listen_addr\":\"127.0.0.1:${RTMP_PORT}\"" || fail "the save lost the listen address: $api"
sqlite3 "$E2E_TMP/test.db" .dump | grep -q "$publish_secret" && fail "the publish key is stored in clear"
[ "$(get /reset/rtmp -X POST)" = 200 ] || fail "reset: $(last)"
last | grep -q '"message":"Configuration reset to defaults"' || fail "reset body"
# What the reset did: the saved change is gone from the store and the view, and RTMP is back on its
# default chunk size for new connections.
api="$(curl -s "http://127.0.0.1:${HTTP_PORT}/api/config/rtmp")"
echo "$api" | grep -q '"chunk_size":8192' && fail "the reset kept the saved chunk size: $api"
stored="$(sqlite3 "$E2E_TMP/test.db" "select config_value from config_items where config_key = 'plugin.rtmp'")"
echo "$stored" | grep -q '8192' && fail "the stored rtmp item after the reset: $stored"
wait_for_log "$E2E_TMP/server.log" "RTMP chunk size for new connections set to 4096" 5 || fail "RTMP not back on 4096"

for p in /page /page/rtmp /page/global; do
  [ "$(get "$p" -D "$E2E_TMP/headers")" = 200 ] || fail "page $p"
  grep -qi '^Content-Type: text/html; charset=utf-8' "$E2E_TMP/headers" || fail "page $p content type"
done
get /page >/dev/null
last | grep -q '<title>Ostrivel Config Center</title>' || fail "main page title"
last | grep -q '<script>alert(1)' && fail "the hostile name reached the main page as markup"
last | grep -qF 'x&#39;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;' || fail "the hostile name is not escaped"
get /page/rtmp >/dev/null
last | grep -q '<title>RTMP 推拉流协议配置 - Ostrivel Config</title>' || fail "plugin page title"
get "/page/x'<b>" >/dev/null
last | grep -qF "<title>x&#39;&lt;b&gt; - Ostrivel Config</title>" || fail "hostile page name not escaped: $(last | grep -o '<title>.*</title>')"
get /page/global >/dev/null
get /debug >/dev/null
# "/config/debug" is the provenance of every plugin; the debug plugin's page reads its own source view.
last | python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; sys.exit(0 if "rtmp" in d and "config" not in d else 1)' \
  || fail "/config/debug is not the provenance of every plugin: $(last | head -c 300)"
[ "$(get '/debug?view=source')" = 200 ] || fail "debug source view: $(last | head -c 300)"
last | python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; sys.exit(0 if "config" in d and "enable_runtime_console" in d["sources"] and "rtmp" not in d["config"] else 1)' \
  || fail "the debug plugin's source view: $(last | head -c 300)"
get /rtmp >/dev/null

for f in "$E2E_TMP"/b*; do
  grep -q -e "$admin_secret" -e "$publish_secret" "$f" && fail "a secret appears in $(basename "$f"): $(head -c 300 "$f")"
done
grep -q -e "$admin_secret" -e "$publish_secret" "$E2E_TMP/server.log" && fail "a secret reached the log"
stop_server TERM
echo "ok"
