#!/usr/bin/env bash
# A request the guard refuses is answered on its head, before any of its body is read: every
# guarded route of every plugin (the plugins' route table as the guard's unit test holds it
# against their real routes) and the server's own guarded doors, sent a head announcing
# 16,000,000 bytes and one byte of body, answer 401 at once with the login on, and an act from a
# foreign Origin 403 at once with it off.
source "$(dirname "$0")/lib.sh"
need_command curl curl
PY=/usr/bin/python3
table_test="$(dirname "$OSTRIVEL_BIN")/../tests/plugin_tests"
[ -x "$table_test" ] || skip "the route table's unit test is not built ($table_test)"

# The plugins' routes, each with its kind (act, read, open), once the unit test has held the
# table against the routes the plugins really register.
OSTRIVEL_ROUTE_TABLE="$E2E_TMP/routes" timeout 120 "$table_test" --gtest_filter='PluginRoutesGuard.*' \
  >"$E2E_TMP/table.log" 2>&1 || fail "the route table test failed: $(tail -20 "$E2E_TMP/table.log")"
[ -s "$E2E_TMP/routes" ] || fail "the route table test wrote no table"
# The server's own guarded doors beside them, and the GB28181 plugin's (no unit row: it needs its
# SIP server).
cat >>"$E2E_TMP/routes" <<'ROUTES'
POST /users/api/users act
DELETE /users/api/users/none act
GET /users/api/users read
POST /room_moderation/bans act
POST /room_moderation/mutes act
DELETE /room_moderation/bans/none act
GET /room_moderation/bans read
PUT /config/rtmp act
POST /config/validate act
POST /config/reset/rtmp act
GET /config/rtmp read
POST /gb28181/api/devices act
POST /api/config/rtmp act
ROUTES
guarded="$(grep -cv ' open$' "$E2E_TMP/routes")"

printf x >"$E2E_TMP/one"
# probe <method> <path> [curl args]: the status and seconds of a head announcing 16,000,000 bytes
# with one byte sent.
probe() {
  local method="$1" path="$2"; shift 2
  curl -g -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 -X "$method" -H 'Content-Length: 16000000' \
    -H 'Expect:' -H 'Content-Type: application/json' "$@" --data-binary @"$E2E_TMP/one" "$base$path" || true
}

write_config "$E2E_TMP/config.yaml"
pass="e2e-heads-pass-7731"
enable_plugins() {
  # The plugins whose routes are walked, enabled as the route table's test enables them.
  cat >>"$E2E_TMP/config.yaml" <<YAML
mix:
  enable: true
snap:
  enable: true
  output_path: "$E2E_TMP/snaps"
  ffmpeg_path: /bin/false
transcode:
  enable: true
debug:
  enable: true
test:
  ffmpeg_path: /bin/false
mp4:
  record_path: "$E2E_TMP/mp4"
hls:
  output_dir: "$E2E_TMP/hls"
  write_to_disk: false
YAML
}
enable_plugins
"$PY" - "$E2E_TMP/config.yaml" "$pass" <<'PYEOF'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n  http:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n  http:\n" % pw, 1)
open(p, "w").write(s)
PYEOF
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# ---- login on: 401 on the head, for acts and reads alike ----------------------------------------
slow=()
while read -r method path kind; do
  [ "$kind" = open ] && continue
  read -r code secs <<<"$(probe "$method" "$path")"
  [ "$code" = 401 ] && awk -v s="$secs" 'BEGIN { exit !(s < 2) }' || slow+=("$method $path: $code in ${secs}s")
done <"$E2E_TMP/routes"
[ ${#slow[@]} -eq 0 ] || fail "login on, not refused on the head: $(printf '%s; ' "${slow[@]}")"
# With the login given, the same head goes on to be read (it waits for the body until curl gives up).
read -r code secs <<<"$(probe POST /mix/api/launch -u "admin:$pass")"
[ "$code" = 000 ] || [ "$code" = 413 ] || fail "an admitted head was refused: $code"
stop_server

# ---- login off: an act from a foreign Origin gets 403 on its head -------------------------------
write_config "$E2E_TMP/config.yaml"
enable_plugins
own_origin="http://localhost:$(free_port)"
sed -i "0,/^  http:\$/s||  http:\n    cors_origins: [\"$own_origin\"]|" "$E2E_TMP/config.yaml"
grep -q "cors_origins" "$E2E_TMP/config.yaml" || fail "no CORS origin in the configuration"
mkdir -p "$E2E_TMP/snaps"
printf 'picture' >"$E2E_TMP/snaps/pic.jpg"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
acts=0
while read -r method path kind; do
  [ "$kind" = act ] || continue
  acts=$((acts + 1))
  read -r code secs <<<"$(probe "$method" "$path" -H 'Origin: http://evil.example')"
  [ "$code" = 403 ] && awk -v s="$secs" 'BEGIN { exit !(s < 2) }' || slow+=("$method $path: $code in ${secs}s")
done <"$E2E_TMP/routes"
[ ${#slow[@]} -eq 0 ] || fail "login off, foreign origin, not refused on the head: $(printf '%s; ' "${slow[@]}")"

# ---- the recordings' lists answer CORS as the configuration's reads do ---------------------------
# headers <path> [curl args]: the reply's status line and headers, lower-cased.
headers() { local path="$1"; shift; curl -s -D - -o /dev/null -m 5 "$@" "$base$path" | tr -d '\r' | tr 'A-Z' 'a-z'; }
for list in /hls/record/records /mp4/mp4/records /config/rtmp; do
  for origin in http://evil.example "" "null"; do
    h="$(headers "$list" ${origin:+-H "Origin: $origin"})"
    grep -q '^http/1.1 200' <<<"$h" || fail "$list from '$origin': $(head -1 <<<"$h")"
    grep -q '^access-control-allow-origin' <<<"$h" && fail "$list gives its rows to the page of '$origin'"
  done
  h="$(headers "$list" -H "Origin: $own_origin")"
  grep -qx "access-control-allow-origin: $own_origin" <<<"$h" || fail "$list: no CORS for the configured origin"
  grep -qx 'vary: origin' <<<"$h" || fail "$list: the reply for the configured origin does not vary by Origin"
done

# ---- a picture is served under its own name only ------------------------------------------------
got="$(curl -s -m 5 "$base/snap/download/pic.jpg")"
[ "$got" = picture ] || fail "the picture under its own name: '$got'"
for name in pic.jpg/ pic.jpg// pic.jpg/.; do
  code="$(curl -s -o "$E2E_TMP/dl" -w '%{http_code}' -m 5 --path-as-is "$base/snap/download/$name")"
  [ "$code" = 404 ] && ! grep -q picture "$E2E_TMP/dl" || fail "/snap/download/$name served the picture ($code)"
done

echo "PASS: guarded heads ($guarded guarded routes, $acts acts)"
