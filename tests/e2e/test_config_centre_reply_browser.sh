#!/usr/bin/env bash
# The configuration centre's reply shows where the user is (headless Chromium, a 1280x800 window):
# on each long page Save is clicked where it is, below the first 800 px, and its reply is then
# within the window; Validate likewise on the first page; every reply is gone after 5 s. The
# unchanged saves store nothing (sqlite3). The MP4 page shows the file's after_duration that does
# not read at its default 10, with "the file's `ten` does not read" beside it.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
need_command sqlite3 sqlite3
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(tail -3 "$E2E_TMP/npm.log" 2>/dev/null)"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
printf 'mp4:\n  after_duration: "ten"\n' >>"$cfg"
start_server "$cfg"
pages=(gb28181 hls live meeting mp4 onvif room rtsp snap srt webrtc webtransport)
NODE_PATH="$scratch/node_modules" timeout 150 node "$(dirname "$0")/browser/config_centre_reply.js" \
  "http://127.0.0.1:${HTTP_PORT}" "${pages[@]}" >"$E2E_TMP/reply.log" 2>&1 || fail "browser: $(cat "$E2E_TMP/reply.log")"
grep -q "reply ok" "$E2E_TMP/reply.log" || fail "browser: $(cat "$E2E_TMP/reply.log")"
cat "$E2E_TMP/reply.log"
[ "$(grep -c ': Save at .* reply in view' "$E2E_TMP/reply.log")" = "${#pages[@]}" ] || fail "pages: $(cat "$E2E_TMP/reply.log")"
grep -q 'mp4: after_duration shows 10' "$E2E_TMP/reply.log" || fail "mp4: $(cat "$E2E_TMP/reply.log")"
stored="$(sqlite3 "$E2E_TMP/test.db" "SELECT config_key FROM config_items WHERE config_key LIKE 'plugin.%'")"
[ -z "$stored" ] || fail "unchanged saves stored: $stored"
stop_server TERM
echo ok
