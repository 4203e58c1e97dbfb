#!/usr/bin/env bash
# With admin.enable_login on, a change without the login (or with a wrong password) is refused with
# 401 and changes nothing; with the login it succeeds. The password never reaches the log.
# Reads of the configuration (the API, the configuration centre's pages and views, the transcode
# plugin's view) need the login too and answer no CORS headers to a foreign origin; a URL password
# reads back as "****", and the view saved back (through the API and through the centre) keeps the
# stored password (checked in the database). A value breaking its field's pattern is refused with
# 400 and not stored.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
pass="e2e-admin-pass-9312"
# The admin section goes into the global mapping.
python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
s += "transcode:\n  enable: true\n  ffmpeg_path: /nonexistent/ffmpeg\n  onpub:\n    live/file:\n      outputs:\n" \
     "        - target: rtmp://user:file-pw-2291@127.0.0.1:1/app\n"
open(p, "w").write(s)
PY
base="http://127.0.0.1:${HTTP_PORT}"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
start_server "$E2E_TMP/config.yaml"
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
curl -s -u "admin:$pass" "$api/rtmp" | grep -q '"chunk_size"' && fail "a refused change was applied"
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
grep -q 'pw-e2e-4410\|file-pw-2291' "$E2E_TMP/server.log" && fail "a URL password reached the log"
stop_server TERM
echo "ok"
