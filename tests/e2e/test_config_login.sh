#!/usr/bin/env bash
# With admin.enable_login on, a change without the login (or with a wrong password) is refused with
# 401 and changes nothing; with the login it succeeds. The password never reaches the log.
# Reads of the configuration (the API, the configuration centre's pages and views, the transcode
# plugin's view) need the login too and answer no CORS headers to a foreign origin; a URL password
# reads back as "****", and the view saved back (through the API and through the centre) keeps the
# stored password (checked in the database), wherever in its list the masked output comes back; an
# edited masked URL is refused with 400 and the stored one kept. Passwords holding quotes, blanks,
# "|" or a backtick and signed arguments read back masked from every view, the audit rows and the
# debug-level log, an environment override included. A value breaking its field's pattern, or of
# another shape than its field's, is refused with 400 and not stored; one in the file at start is
# reported with a WARN naming the field.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
pass="e2e-admin-pass-9312"
# The admin section goes into the global mapping.
python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  log_level: debug\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
s += "transcode:\n  enable: true\n  ffmpeg_path: /nonexistent/ffmpeg\n  local_rtmp: rtmp://127.0.0.1:1/live\n  onpub:\n    live/file:\n      outputs:\n" \
     "        - target: rtmp://user:file-pw-2291@127.0.0.1:1/app\n"
open(p, "w").write(s)
PY
base="http://127.0.0.1:${HTTP_PORT}"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
VX9_TRANSCODE_LOCAL_RTMP="rtmp://envuser:envpw-Zp1830@127.0.0.1:1/live" start_server "$E2E_TMP/config.yaml"
grep -q "configuration changes are accepted from loopback clients only" "$E2E_TMP/server.log" && fail "loopback warning with a login set"

put() {  # put <chunk_size> [curl auth args...]
  local cs="$1"; shift
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT "$@" --data \
    "{\"config\":{\"chunk_size\":$cs,\"tcp\":{\"listen_addr\":\"127.0.0.1:${RTMP_PORT}\"}},\"persistent\":true}" "$api/rtmp"
}
[ "$(put 1111)" = 401 ] || fail "change without login: $(cat "$E2E_TMP/body")"
grep -q '"message":"Authentication required"' "$E2E_TMP/body" || fail "401 body: $(cat "$E2E_TMP/body")"
curl -s -D - -o /dev/null -X POST "$api/reload-all" | grep -qi '^WWW-Authenticate: Basic' || fail "reload without login not challenged"
[ "$(put 1111 -u admin:wrong)" = 401 ] || fail "change with a wrong password"
# The file's section reads its other fields from the registered defaults: the refused value is absent.
curl -s -u "admin:$pass" "$api/rtmp" | grep -q '"chunk_size":1111' && fail "a refused change was applied"
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'")" = 0 ] || fail "a refused change was stored"
[ "$(put 2222 -u "admin:$pass")" = 200 ] || fail "change with the login: $(cat "$E2E_TMP/body")"
curl -s -u "admin:$pass" "$api/rtmp" | grep -q '"chunk_size":2222' || fail "the change with the login is not in force"

# Reads of the configuration need the login.
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' "$@"; }
for path in /api/config /api/config/transcode /config /config/transcode /config/page/transcode /config/debug/transcode \
  /config/schema/transcode /transcode/api/config; do
  [ "$(code "$base$path")" = 401 ] || fail "$path without the login: $(cat "$E2E_TMP/body")"
  [ "$(code -u "admin:$pass" "$base$path")" = 200 ] || fail "$path with the login: $(cat "$E2E_TMP/body")"
done
[ "$(code -X POST -d '{"plugin":"transcode","config":{}}' "$base/config/validate")" = 401 ] || fail "validate without the login"

stored() { sqlite3 "$E2E_TMP/test.db" "SELECT config_value FROM config_items WHERE config_key='plugin.transcode'"; }
put_api() { code -u "admin:$pass" -X PUT -H 'Content-Type: application/json' --data "$1" "$api/transcode"; }
target="rtmp://user:pw-e2e-4410@127.0.0.1:1/app"
[ "$(put_api "{\"config\":{\"onpub\":{\"live/in\":{\"outputs\":[{\"target\":\"$target\"}]}}},\"persistent\":true}")" = 200 ] ||
  fail "storing a target: $(cat "$E2E_TMP/body")"
stored | grep -qF "$target" || fail "the target is not stored: $(stored)"

# Every view shows the passwords masked.
for path in /api/config/transcode /config/transcode /config/page/transcode /config/debug/transcode /config \
  /transcode/api/config; do
  [ "$(code -u "admin:$pass" "$base$path")" = 200 ] || fail "$path: $(cat "$E2E_TMP/body")"
  grep -q 'pw-e2e-4410\|file-pw-2291' "$E2E_TMP/body" && fail "$path shows a password: $(cat "$E2E_TMP/body")"
done
code -u "admin:$pass" "$api/transcode" >/dev/null
grep -qF '"target":"rtmp://user:****@127.0.0.1:1/app"' "$E2E_TMP/body" || fail "masked target: $(cat "$E2E_TMP/body")"
code -u "admin:$pass" "$base/transcode/api/config" >/dev/null
grep -qF '"target":"rtmp://user:****@127.0.0.1:1/app"' "$E2E_TMP/body" || fail "masked file target: $(cat "$E2E_TMP/body")"

# A page of another origin gets no CORS headers, with the login or without.
for auth in "" "admin:$pass"; do
  for url in "$api/transcode" "$base/config/transcode"; do
    hdr="$(curl -s -D - -o /dev/null ${auth:+-u "$auth"} -H 'Origin: http://evil.example' "$url")"
    grep -qi '^Access-Control-Allow-Origin' <<<"$hdr" && fail "a foreign origin got CORS headers from $url: $hdr"
  done
done

# The view saved back through the API (with one field changed) keeps the stored password.
code -u "admin:$pass" "$api/transcode" >/dev/null
back="$(/usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["config"]; c["ffmpeg_path"]="/nonexistent/ffmpeg2"; print(json.dumps({"config": c, "persistent": True}))' "$E2E_TMP/body")"
[ "$(put_api "$back")" = 200 ] || fail "saving the view back: $(cat "$E2E_TMP/body")"
stored | grep -qF "/nonexistent/ffmpeg2" || fail "the changed field is not stored: $(stored)"
stored | grep -qF "$target" || fail "the stored password was lost: $(stored)"
stored | grep -qF '****' && fail "the mask was stored: $(stored)"
# ...and through the configuration centre, as its page sends the source view's configuration.
code -u "admin:$pass" "$base/config/transcode" >/dev/null
back="$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["data"]["config"]))' "$E2E_TMP/body")"
[ "$(code -u "admin:$pass" -X PUT -H 'Content-Type: application/json' --data "$back" "$base/config/transcode")" = 200 ] ||
  fail "saving the centre's view back: $(cat "$E2E_TMP/body")"
stored | grep -qF "$target" || fail "the centre's save lost the stored password: $(stored)"
stored | grep -qF '****' && fail "the centre's save stored the mask: $(stored)"

# A masked output moved to the second place of its list keeps its password.
view_edit() {  # view_edit <python statement on c>: the API's view, edited, as a persistent save
  code -u "admin:$pass" "$api/transcode" >/dev/null
  /usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["config"]; o=c["onpub"]["live/in"]["outputs"]; '"$1"'; print(json.dumps({"config": c, "persistent": True}))' "$E2E_TMP/body"
}
[ "$(put_api "$(view_edit 'o.insert(0, {"target": "rtmp://127.0.0.1:1/first"})')")" = 200 ] || fail "saving the moved output: $(cat "$E2E_TMP/body")"
[ "$(stored | grep -cF -e "$target" -e 'rtmp://127.0.0.1:1/first')" = 2 ] || fail "the moved output lost its password: $(stored)"
stored | grep -qF '****' && fail "the moved output stored the mask: $(stored)"
# An edited masked URL masks no stored value: refused, naming its field, and nothing changes.
before="$(stored)"
[ "$(put_api "$(view_edit 'o[1]["target"] = o[1]["target"].replace("/app", "/app2")')")" = 400 ] ||
  fail "an edited masked URL: $(cat "$E2E_TMP/body")"
grep -qF '`onpub.live/in.outputs[1].target`: send the whole value to change a masked secret' "$E2E_TMP/body" ||
  fail "the refusal names no field: $(cat "$E2E_TMP/body")"
[ "$(code -u "admin:$pass" -X PUT --data '{"onpub":{"live/in":{"outputs":[{"target":"rtmp://user:****@127.0.0.1:1/app3"}]}}}'   "$base/config/transcode")" = 400 ] || fail "an edited masked URL via the centre: $(cat "$E2E_TMP/body")"
[ "$(stored)" = "$before" ] || fail "a refused masked URL changed what is stored: $(stored)"

# Passwords holding what ends a word, and signed arguments, read back masked everywhere (every
# secret below holds "Zp183").
odd="$(/usr/bin/python3 - <<'PY'
import json
urls = ['rtmp://u:dq"Zp1831@127.0.0.1:1/live/a', 'rtmp://u:sp Zp1832@127.0.0.1:1/live/a',
        'rtmp://u:pipe|Zp1833@127.0.0.1:1/live/a', 'rtmp://u:bt`Zp1834@127.0.0.1:1/live/a',
        'http://127.0.0.1:1/b/o.flv?X-Amz-Date=1&X-Amz-Signature=Zp1835',
        'http://127.0.0.1:1/live/a.flv?hdnts=exp=1~hmac=Zp1836',
        'rtmp://127.0.0.1:1/live/a;token=Zp1837', 'http://127.0.0.1:1/live/a.flv#token=Zp1838']
print(json.dumps({"config": {"onpub": {"live/odd": {"outputs": [{"target": u} for u in urls]}}}, "persistent": True}))
PY
)"
[ "$(put_api "$odd")" = 200 ] || fail "storing the odd targets: $(cat "$E2E_TMP/body")"
[ "$(stored | grep -c 'Zp183[1-8]')" = 8 ] || fail "the odd targets are not stored whole: $(stored)"
for path in /api/config/transcode /config/transcode /config/page/transcode /config/debug/transcode /transcode/api/config; do
  [ "$(code -u "admin:$pass" "$base$path")" = 200 ] || fail "$path: $(cat "$E2E_TMP/body")"
  grep -q 'Zp183' "$E2E_TMP/body" && fail "$path shows a secret: $(grep -o '.\{40\}Zp183.\{10\}' "$E2E_TMP/body")"
done
code -u "admin:$pass" "$api/transcode" >/dev/null
for shown in 'rtmp://u:****@127.0.0.1:1/live/a' 'X-Amz-Signature=****' 'hdnts=****' ';token=****' '#token=****'; do
  grep -qF "$shown" "$E2E_TMP/body" || fail "not shown masked: $shown in $(cat "$E2E_TMP/body")"
done
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_audit_logs WHERE config_key='plugin.transcode'")" -ge 3 ] ||
  fail "no audit rows"
sqlite3 "$E2E_TMP/test.db" "SELECT new_value FROM config_audit_logs" | grep -q 'Zp183' && fail "an audit row holds a secret"

# A value of another shape than its field's is refused with 400 naming the field, and not stored.
for v in '{"x":"ZZVAL"}' 5 '["ZZVAL"]' true; do
  [ "$(put_api "{\"config\":{\"local_rtmp\":$v},\"persistent\":true}")" = 400 ] || fail "local_rtmp $v: $(cat "$E2E_TMP/body")"
  grep -qF '`local_rtmp`: a text is expected' "$E2E_TMP/body" || fail "local_rtmp $v: $(cat "$E2E_TMP/body")"
done
[ "$(code -u "admin:$pass" -X PUT --data '{"local_rtmp":{"x":"ZZVAL"}}' "$base/config/transcode")" = 400 ] ||
  fail "local_rtmp via the centre: $(cat "$E2E_TMP/body")"
[ "$(code -u "admin:$pass" -X PUT --data '{"config":{"log_level":["info"]},"persistent":true}' "$api/debug")" = 400 ] ||
  fail "debug.log_level: $(cat "$E2E_TMP/body")"
grep -qF '`log_level`' "$E2E_TMP/body" || fail "debug.log_level: $(cat "$E2E_TMP/body")"
[ "$(code -u "admin:$pass" -X PUT --data '{"config":{"publish":[999999]},"persistent":true}' "$api/rtmp")" = 400 ] ||
  fail "rtmp publish list: $(cat "$E2E_TMP/body")"
grep -qF '`publish`' "$E2E_TMP/body" || fail "rtmp publish list: $(cat "$E2E_TMP/body")"
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_items WHERE config_value LIKE '%ZZVAL%' OR config_value LIKE '%999999%' OR config_key='plugin.debug'")" = 0 ] ||
  fail "a value of the wrong shape was stored"

# A value breaking its field's pattern is refused on both save roads and not stored.
bad='<img src=x onerror=alert(1)>'
[ "$(put_api "{\"config\":{\"local_rtmp\":\"$bad\"},\"persistent\":true}")" = 400 ] || fail "pattern via the API: $(cat "$E2E_TMP/body")"
grep -qF '`local_rtmp`: the value does not match the pattern ^rtmp://.+$' "$E2E_TMP/body" ||
  fail "the refusal names no field and bound: $(cat "$E2E_TMP/body")"
[ "$(code -u "admin:$pass" -X PUT --data "{\"local_rtmp\":\"$bad\"}" "$base/config/transcode")" = 400 ] ||
  fail "pattern via the centre: $(cat "$E2E_TMP/body")"
stored | grep -qF 'onerror' && fail "the value breaking the pattern was stored: $(stored)"
code -u "admin:$pass" "$api/transcode" >/dev/null
grep -qF 'onerror' "$E2E_TMP/body" && fail "the value breaking the pattern is in force: $(cat "$E2E_TMP/body")"

grep -q "$pass" "$E2E_TMP/server.log" && fail "the password reached the log"
grep -qF 'Applied env override: VX9_TRANSCODE_LOCAL_RTMP = rtmp://envuser:****@127.0.0.1:1/live' "$E2E_TMP/server.log" ||
  fail "no masked override line: $(grep 'env override' "$E2E_TMP/server.log")"
grep -q 'pw-e2e-4410\|file-pw-2291\|Zp183' "$E2E_TMP/server.log" &&
  fail "a URL password reached the log: $(grep -o '.\{80\}\(pw-e2e-4410\|file-pw-2291\|Zp183\).\{10\}' "$E2E_TMP/server.log" | head -3)"
stop_server TERM

# A value of the wrong shape in the file takes its default alone, reported at start, naming the field.
printf 'debug:\n  log_level:\n    - info\n' >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
grep -F "The value of \`log_level\` in section 'debug' does not read" "$E2E_TMP/server.log" | grep -qi warn ||
  fail "no warning of the file's wrong shape: $(grep -iE 'schema|does not read' "$E2E_TMP/server.log")"
stop_server TERM
echo "ok"
