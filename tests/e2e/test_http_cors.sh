#!/usr/bin/env bash
# CORS with the server's own handling on (the default): a pre-flight of the WHIP/WHEP endpoints is
# the plugin's own answer (PATCH and DELETE allowed, ETag exposed), other paths get the server's,
# and a reply to a client that asks to close says that the connection closes.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
wait_for_log "$E2E_TMP/server.log" "WebRTC handler registered at /webrtc/" 5 || fail "handler not registered"

# has <headers> <line>: the header line is there (exactly, any letter case of the name).
has() { echo "$1" | tr -d '\r' | grep -qi "^$2\$"; }

pre="$(curl -sS -m 5 -i -H "Connection: close" -X OPTIONS "$base/webrtc/whep?app=live&stream=cors")"
echo "$pre" | head -1 | grep -q " 204" || fail "WHEP pre-flight status: $(echo "$pre" | head -1)"
for h in "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS" \
  "Access-Control-Expose-Headers: Location, ETag, Link, Accept-Post" "Accept-Post: application/sdp" \
  "Connection: close"; do
  has "$pre" "$h" || fail "WHEP pre-flight lacks '$h': $pre"
done
[ "$(echo "$pre" | tr -d '\r' | grep -ci '^Access-Control-Allow-Origin:')" = 1 ] || fail "WHEP pre-flight origin not single: $pre"

api="$(curl -sS -m 5 -i -X OPTIONS "$base/api/stream/list")"
echo "$api" | head -1 | grep -q " 204" || fail "API pre-flight status: $(echo "$api" | head -1)"
has "$api" "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS" || fail "API pre-flight: $api"

get="$(curl -sS -m 5 -i -H "Connection: close" "$base/api/")"
echo "$get" | head -1 | grep -q " 200" || fail "GET /api/ status: $(echo "$get" | head -1)"
for h in "Access-Control-Allow-Origin: \*" "Connection: close"; do
  has "$get" "$h" || fail "GET /api/ lacks '$h': $get"
done
echo "PASS: http cors"
