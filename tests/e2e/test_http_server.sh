#!/usr/bin/env bash
# The HTTP server of the real binary: landing page, 404, bad request line, uploads with traversal
# attempts, an archived user interface with its single-page fallback, and the summary event stream.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
mkdir -p "$E2E_TMP/uploads/images" "$E2E_TMP/ui/admin/js"
printf 'PNGDATA' >"$E2E_TMP/uploads/images/a.png"
printf '<svg xmlns="http://www.w3.org/2000/svg"/>' >"$E2E_TMP/uploads/images/x.svg"
printf 'top secret' >"$E2E_TMP/secret.txt"
printf '<html>admin home</html>' >"$E2E_TMP/ui/admin/index.html"
printf 'console.log(1)' >"$E2E_TMP/ui/admin/js/app.js"
(cd "$E2E_TMP/ui" && zip -q -r "$E2E_TMP/admin-en.zip" admin)
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }

body="$(curl -s --max-time 10 "$base/")"
[ "${#body}" -gt 0 ] || fail "empty landing page"
[ "$(curl -s --max-time 10 "$base/" | wc -c)" -eq 711 ] || fail "landing page is not 711 bytes"
curl -s -D - -o /dev/null --max-time 10 "$base/" | grep -qi '^content-type: text/html' || fail "landing type"
[ "$(status -I "$base/")" = 200 ] || fail "HEAD / not 200"

[ "$(status "$base/definitely/not/here.txt")" = 404 ] || fail "unknown path not 404"
[ "$(curl -s --max-time 10 "$base/definitely/not/here.txt")" = "Not Found" ] || fail "404 body"

reply="$(printf 'GET /\r\n\r\n' | timeout 10 python3 -c '
import socket,sys
s=socket.create_connection(("127.0.0.1",int(sys.argv[1])));s.sendall(sys.stdin.buffer.read())
d=b""
while True:
  c=s.recv(4096)
  if not c: break
  d+=c
sys.stdout.write(d.decode())' "$HTTP_PORT")"
echo "$reply" | head -1 | grep -q "400 Bad Request" || fail "two-token request line: $reply"
echo "$reply" | grep -q "Invalid HTTP request" || fail "400 body: $reply"

[ "$(curl -s --max-time 10 "$base/uploads/images/a.png")" = PNGDATA ] || fail "upload not served"
curl -s -D - -o /dev/null --max-time 10 "$base/uploads/images/a.png" | grep -qi '^cache-control: public, max-age=86400' \
  || fail "upload cache header"
curl -s -D - -o /dev/null --max-time 10 "$base/uploads/images/x.svg" | grep -qi "^content-security-policy: default-src 'none'" \
  || fail "svg without CSP"
for p in "/uploads/../secret.txt" "/uploads/%2e%2e/secret.txt" "/uploads/images/..%2f..%2fsecret.txt" \
  "/uploads/%252e%252e/secret.txt" "/uploads//etc/passwd"; do
  got="$(curl -s --path-as-is --max-time 10 "$base$p")"
  [ "$got" = "Invalid path" ] || fail "traversal $p answered: $got"
done
[ "$(status "$base/uploads/none.png")" = 404 ] || fail "missing upload not 404"

# The admin console from admin-en.zip (no admin.zip present); client-side routes get the index.
wait_for_log "$E2E_TMP/server.log" "Static UI 'admin' loaded from localized zip admin-en.zip (en)" 5 || fail "localized admin archive not used"
[ "$(curl -s --max-time 10 "$base/admin/js/app.js")" = "console.log(1)" ] || fail "admin asset"
[ "$(status "$base/admin/missing.png")" = 404 ] || fail "missing asset not 404"

# Summary events: two events at a 100 ms interval.
events="$(curl -s -N --max-time 3 -H 'Accept: text/event-stream' "$base/api/summary/sse?interval=100" || true)"
[ "$(echo "$events" | grep -c '^data: {"cpuUsage"')" -ge 2 ] || fail "summary events: $events"
echo ok
