#!/usr/bin/env bash
# The configuration centre in headless Chromium (Debian's chromium driven by puppeteer-core, which is
# installed once into a scratch cache folder): a changed chunk_size is saved from the page and read
# back over the API, so is max_audience 500 on the live page (a field bounded by 2^64-1), and a
# plugin name with an apostrophe and "</script>" runs no script. Then every plugin's page saves its
# configuration unchanged and with one number field changed (read back over the API): the debug
# plugin's page among them (its name is also the provenance view's), and plugins that have no
# configuration in force until they run (cluster, mix), whose one changed field is judged with the
# others at their defaults.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(cat "$E2E_TMP/npm.log" 2>/dev/null | tail -3)"

write_config "$E2E_TMP/config.yaml"
hostile="x'</script><script>alert(1)</script>"
python3 - "$E2E_TMP/config.yaml" "$hostile" <<'PY'
import sys
p, h = sys.argv[1:3]
open(p, "a").write("\"%s\":\n  enable: true\n  note: \"%s\"\n" % (h, h))
PY
start_server "$E2E_TMP/config.yaml"
artifacts="$(dirname "$(realpath "$OSTRIVEL_BIN")")/../e2e-artifacts"
mkdir -p "$artifacts"
NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_centre.js" \
  "http://127.0.0.1:${HTTP_PORT}" "$artifacts/config_centre.png" "$hostile" >"$E2E_TMP/browser.log" 2>&1 \
  || fail "browser: $(cat "$E2E_TMP/browser.log")"
grep -q "browser ok" "$E2E_TMP/browser.log" || fail "browser: $(cat "$E2E_TMP/browser.log")"
[ -s "$artifacts/config_centre.png" ] || fail "no screenshot"
NODE_PATH="$scratch/node_modules" timeout 100 node "$(dirname "$0")/browser/config_centre_every_plugin.js" \
  "http://127.0.0.1:${HTTP_PORT}" "$hostile" >"$E2E_TMP/every.log" 2>&1 \
  || fail "every plugin: $(cat "$E2E_TMP/every.log")"
cat "$E2E_TMP/every.log"
grep -q "every plugin ok" "$E2E_TMP/every.log" || fail "every plugin: $(cat "$E2E_TMP/every.log")"
stop_server TERM
echo "ok"
