#!/usr/bin/env bash
# A transcode rule whose key holds dots ("^live/(.+)$", the usual rule form) is saved over the API;
# the configuration centre's transcode page in headless Chromium (puppeteer-core) saves with
# nothing changed: the store still holds the key whole (sqlite3), and after a restart the plugin
# reads one rule, logs no invalid expression, and the rule runs: a stream published to live/cam
# makes FFmpeg publish hd/cam.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
need_command ffmpeg ffmpeg
need_command sqlite3 sqlite3
need_python_module yaml python3-yaml
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(cat "$E2E_TMP/npm.log" 2>/dev/null | tail -3)"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}"
cat >>"$cfg" <<YAML
transcode:
  enable: true
  local_rtmp: "${rtmp}/live"
YAML
db="$E2E_TMP/test.db"
keys_in_store() {
  sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.transcode'" |
    /usr/bin/python3 -c 'import sys, yaml; print(" ".join(sorted((yaml.safe_load(sys.stdin.read()) or {}).get("onpub") or {})))'
}
start_server "$cfg"
rule="{\"outputs\":[{\"target\":\"${rtmp}/hd/\$1\",\"options\":{\"video_codec\":\"libx264\"}}]}"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  --data-binary "{\"config\":{\"onpub\":{\"^live/(.+)\$\":$rule}},\"persistent\":true}" "http://127.0.0.1:${HTTP_PORT}/api/config/transcode")"
[ "$code" = 200 ] || fail "rule save: $(cat "$E2E_TMP/body")"
[ "$(keys_in_store)" = '^live/(.+)$' ] || fail "stored keys: $(keys_in_store)"

NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_centre_dotted.js" \
  "http://127.0.0.1:${HTTP_PORT}" >"$E2E_TMP/browser.log" 2>&1 || fail "browser: $(cat "$E2E_TMP/browser.log")"
grep -q "browser ok" "$E2E_TMP/browser.log" || fail "browser: $(cat "$E2E_TMP/browser.log")"
[ "$(keys_in_store)" = '^live/(.+)$' ] || fail "after the page's save the store holds: $(keys_in_store)"
stop_server TERM

start_server "$cfg"
grep -q "Transcode plugin initialized: .*rules=1" "$E2E_TMP/server.log" || fail "after a restart: $(grep Transcode "$E2E_TMP/server.log")"
grep -q "invalid onpub regex" "$E2E_TMP/server.log" && fail "a rule key was cut: $(grep 'invalid onpub' "$E2E_TMP/server.log")"
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 25 -t 20 \
  -f flv "$rtmp/live/cam" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/server.log" "Transcode: launched job" 15 || fail "the rule did not run"
wait_for_stream "$rtmp/hd/cam" 15 || fail "no rendition at hd/cam"
stop_server TERM
echo "ok"
