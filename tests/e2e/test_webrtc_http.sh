#!/usr/bin/env bash
# The /webrtc/ endpoints over real HTTP: CORS preflight, Content-Type and SDP checks, the statistics
# listing, unknown sessions, and a configuration value that does not read, which takes its default
# alone with a warning naming it.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
# The HTTP server's own CORS answers every OPTIONS itself; switched off, the plugin's preflight is seen.
sed -i 's/^    listen_addr: "127.0.0.1:'"${HTTP_PORT}"'"$/&\n    cors: false/' "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" webrtc "  pli_interval: 2.5"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"
wait_for_log "$E2E_TMP/server.log" "WebRTC handler registered at /webrtc/" 5 || fail "handler not registered"
[ "$(grep -c "warning .*The value of \`pli_interval\` in section 'webrtc' does not read" "$E2E_TMP/server.log")" = 1 ] ||
  fail "no warning naming pli_interval"
grep -q "WebRTC configuration rejected" "$E2E_TMP/server.log" && fail "the whole section was rejected"

# Preflight: 204 and the CORS headers (CORS at its default, enabled).
hdrs="$(curl -sS -m 5 -i -X OPTIONS "$base/push/x")"
echo "$hdrs" | head -1 | grep -q " 204" || fail "OPTIONS status: $(echo "$hdrs" | head -1)"
for h in "Access-Control-Allow-Origin: \*" "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS" \
  "Access-Control-Allow-Headers: Content-Type, Authorization, If-Match" \
  "Access-Control-Expose-Headers: Location, ETag, Link, Accept-Post" "Access-Control-Max-Age: 86400" \
  "Accept-Post: application/sdp"; do
  echo "$hdrs" | tr -d '\r' | grep -qi "^$h\$" || fail "preflight lacks '$h'"
done

# Wrong Content-Type.
out="$(curl -sS -m 5 -w '\n%{http_code}' -X POST -H 'Content-Type: text/plain' --data 'v=0' "$base/push/live/x")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "wrong content type status: $out"
[ "$(echo "$out" | head -1)" = '{"error":"Unsupported Content-Type, expected application/sdp"}' ] || fail "body: $out"

# A malformed offer is refused with the SDP reason and leaves nothing behind.
out="$(curl -sS -m 5 -w '\n%{http_code}' -X POST -H 'Content-Type: application/sdp' --data 'not an offer' "$base/play/live/x")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "malformed offer status: $out"
echo "$out" | head -1 | grep -q '"error":"WHEP offer processing failed: Invalid SDP: ' || fail "malformed offer body: $out"

# Statistics: an empty list; unknown or malformed session ids.
out="$(curl -sS -m 5 -w '\n%{http_code}' "$base/stats")"
[ "$out" = $'[]\n200' ] || fail "stats: $out"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$base/push/0123456789abcdef0123456789abcdef")"
[ "$code" = 404 ] || fail "DELETE unknown session: $code"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$base/push/live/x")"
[ "$code" = 405 ] || fail "DELETE on a stream path: $code"

stop_server
echo "PASS: webrtc http"
