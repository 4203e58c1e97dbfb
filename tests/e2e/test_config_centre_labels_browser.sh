#!/usr/bin/env bash
# The configuration centre's forms in headless Chromium (Debian's chromium driven by puppeteer-core,
# installed once into a scratch cache folder): bilingual labels and source labels in both languages,
# a refused listen address shown under its field and not stored, reset that asks first, a list edited
# row by row and stored as a list, a read-only global page, and without a database disabled save and
# reset buttons. Screenshots of the English and the
# Chinese view are kept under the artefact folder (printed at the end; never in the source tree).
source "$(dirname "$0")/lib.sh"
if ! command -v node >/dev/null || ! command -v npm >/dev/null || [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: node, npm or chromium missing"
  exit 77
fi
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 shell missing"; exit 77; }
[ "$(fc-list 2>/dev/null | grep -ci cjk || true)" -gt 0 ] || echo "note: fonts-noto-cjk is missing; the Chinese screenshot shows boxes"
scratch="${XDG_CACHE_HOME:-$HOME/.cache}/ostrivel-e2e/puppeteer"
if [ ! -d "$scratch/node_modules/puppeteer-core" ]; then
  mkdir -p "$scratch"
  (cd "$scratch" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 120 npm install --no-audit --no-fund --silent puppeteer-core@21 \
    >"$E2E_TMP/npm.log" 2>&1) || { echo "SKIP: puppeteer-core could not be installed"; exit 77; }
fi
artefacts="${E2E_ARTIFACTS:-${TMPDIR:-/tmp}/ostrivel-e2e-artifacts}/config_centre_labels"
mkdir -p "$artefacts"

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
start_server "$E2E_TMP/config.yaml"
NODE_PATH="$scratch/node_modules" timeout 90 node "$(dirname "$0")/browser/config_labels.js" \
  "http://127.0.0.1:${HTTP_PORT}" "$artefacts" >"$E2E_TMP/browser.log" 2>&1 || fail "browser: $(cat "$E2E_TMP/browser.log")"
grep -q "browser ok" "$E2E_TMP/browser.log" || fail "browser: $(cat "$E2E_TMP/browser.log")"
# The refused save and the dismissed reset stored nothing; the list save stored the list alone.
[ "$(sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'")" = 0 ] || fail "something was stored for rtmp"
stored="$(sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.webrtc'")"
printf '%s\n' "$stored" | grep -q "http://127.0.0.1:9" || fail "the origin list was not stored: $stored"
for f in config_centre_en.png config_centre_zh.png; do [ -s "$artefacts/$f" ] || fail "no screenshot $f"; done
stop_server TERM

# Without a configuration database the buttons that need one are disabled.
sed -i 's#^    dsn: .*#    dsn: ""#' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_labels.js" \
  "http://127.0.0.1:${HTTP_PORT}" "$artefacts" nodb >"$E2E_TMP/browser.log" 2>&1 || fail "browser without a database: $(cat "$E2E_TMP/browser.log")"
grep -q "browser ok" "$E2E_TMP/browser.log" || fail "browser without a database: $(cat "$E2E_TMP/browser.log")"
stop_server TERM
echo "screenshots: $artefacts"
echo "ok"
