#!/usr/bin/env bash
# The reads behind the login (bans and mutes, snapshots, mix jobs, robots, ONVIF sources, the
# WebRTC sessions) answer CORS headers to a configured origin only, and every guarded reply (the
# management reads among them, 200 and 401) says Vary: Origin: a page of another origin, whatever the login, gets
# none, so a browser keeps what they give out from it. A live show's audience reads stay open
# with the login on.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command sqlite3 sqlite3

write_config "$E2E_TMP/config.yaml"
pass="e2e-cors-pass-5521"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n  http:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n  http:\n    cors_origins: [\"http://app.example\"]\n" % pw, 1)
s += "snap:\n  enable: true\nmix:\n  enable: true\n  max_streams: 4\n  output_width: 1920\n  output_height: 1080\n  fps: 30\nlive:\n  max_audience: 100\n"
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
auth=(-u "admin:$pass")

# A stored ban, so that the list gives out a user and a reason.
[ "$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -X POST -H 'Content-Type: application/json' \
  --data '{"room_id":"r1","user_id":"u-cors","reason":"spam"}' "$base/room_moderation/bans")" = 200 ] || fail "ban"
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM room_bans WHERE user_id='u-cors'")" = 1 ] || fail "ban not stored"

for path in /room_moderation/bans /room_moderation/mutes /snap/history /snap/query/live/x /mix/api/list \
  /live/robots /onvif/api/sources; do
  foreign="$(curl -s -D - -o "$E2E_TMP/body" "${auth[@]}" -H 'Origin: http://evil.example' "$base$path")"
  head -1 <<<"$foreign" | grep -Eq ' (200|404) ' || fail "$path with the login: $(head -1 <<<"$foreign")"
  grep -qi '^Access-Control-' <<<"$foreign" && fail "$path answered CORS to a foreign origin: $foreign"
  own="$(curl -s -D - -o /dev/null "${auth[@]}" -H 'Origin: http://app.example' "$base$path" | tr -d '\r')"
  grep -qix 'Access-Control-Allow-Origin: http://app.example' <<<"$own" || fail "$path: no CORS for the configured origin: $own"
  grep -qix 'Vary: Origin' <<<"$own" || fail "$path: no Vary: Origin: $own"
  # Without the login: refused, and with no CORS header for the foreign page either.
  refused="$(curl -s -D - -o /dev/null -H 'Origin: http://evil.example' "$base$path")"
  head -1 <<<"$refused" | grep -q ' 401 ' || fail "$path without the login: $(head -1 <<<"$refused")"
done

# The recording lists say that they vary by Origin, to a foreign page too, and answer CORS to the
# configured origin only.
for path in /flv/record/list /flv/record/records /flv/record/status/live/x; do
  foreign="$(curl -s -D - -o /dev/null "${auth[@]}" -H 'Origin: http://evil.example' "$base$path" | tr -d '\r')"
  head -1 <<<"$foreign" | grep -q ' 200 ' || fail "$path with the login: $(head -1 <<<"$foreign")"
  grep -qi '^Access-Control-' <<<"$foreign" && fail "$path answered CORS to a foreign origin: $foreign"
  grep -qix 'Vary: Origin' <<<"$foreign" || fail "$path: no Vary: Origin for a foreign origin: $foreign"
  own="$(curl -s -D - -o /dev/null "${auth[@]}" -H 'Origin: http://app.example' "$base$path" | tr -d '\r')"
  grep -qix 'Access-Control-Allow-Origin: http://app.example' <<<"$own" || fail "$path: no CORS for the configured origin: $own"
  grep -qix 'Vary: Origin' <<<"$own" || fail "$path: no Vary: Origin: $own"
done

# The management reads and the WebRTC session list say that they vary by Origin, 200 and 401
# alike; the session list answers CORS to the configured origin only.
for path in /api/stream/list /api/summary /api/streams "/api/stream/info?streamPath=live/x" /api/stream/info/live/x /webrtc/stats; do
  for who in login none; do
    creds=("${auth[@]}")
    [ "$who" = none ] && creds=()
    for origin in http://app.example http://evil.example; do
      got="$(curl -s -D - -o /dev/null "${creds[@]}" -H "Origin: $origin" "$base$path" | tr -d '\r')"
      [ "$who" = none ] && { head -1 <<<"$got" | grep -q ' 401 ' || fail "$path without the login: $(head -1 <<<"$got")"; }
      grep -qix 'Vary: Origin' <<<"$got" || fail "$path ($who, $origin): no Vary: Origin: $got"
    done
  done
done
stats="$(curl -s -D - -o /dev/null "${auth[@]}" -H 'Origin: http://evil.example' "$base/webrtc/stats" | tr -d '\r')"
grep -qi '^Access-Control-' <<<"$stats" && fail "/webrtc/stats answered CORS to a foreign origin: $stats"
stats="$(curl -s -D - -o /dev/null "${auth[@]}" -H 'Origin: http://app.example' "$base/webrtc/stats" | tr -d '\r')"
grep -qix 'Access-Control-Allow-Origin: http://app.example' <<<"$stats" || fail "/webrtc/stats: no CORS for the configured origin: $stats"

# The audience reads of a live room need no login.
room="$(curl -s "${auth[@]}" -X POST -H 'Content-Type: application/json' --data '{"title":"show"}' "$base/live/rooms" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')"
[ -n "$room" ] || fail "live room not created"
for path in "/live/rooms/$room" "/live/room/$room" "/live/rooms/$room/events" "/live/rooms/$room/users" \
  "/live/rooms/$room/linkmic" /live/rooms; do
  [ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' "$base$path")" = 200 ] || fail "$path without the login: $(cat "$E2E_TMP/body")"
done
grep -q "$room" <(curl -s "$base/live/rooms/$room") || fail "the room read does not show the room"
echo "PASS: read cors"
