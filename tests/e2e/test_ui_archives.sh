#!/usr/bin/env bash
# The pages the landing page links (/admin/ and the three demos) come from ZIP archives that are
# not shipped: with an archive missing, its page answers 404 with an HTML page naming the archive
# it waits for; once the archive is put in the server's working directory, the page is served
# from it, without a restart.
source "$(dirname "$0")/lib.sh"
need_command zip zip

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

links="$(curl -s "$base/" | grep -o 'href="/\(admin\|demo/[a-z-]*\)/\?"' | sed 's/href="\(.*\)"/\1/' | sort -u)"
[ "$(echo "$links" | wc -l)" = 4 ] || fail "the landing page does not link four pages: $links"
while IFS='|' read -r page archive; do
  echo "$links" | grep -qx "${page}/\?" || fail "the landing page does not link $page: $links"
  status="$(curl -s -o "$E2E_TMP/page" -D "$E2E_TMP/head" -w '%{http_code}' "$base$page/")"
  [ "$status" = 404 ] || fail "$page without $archive: status $status"
  grep -qi '^content-type: text/html' "$E2E_TMP/head" || fail "$page: not an HTML page: $(cat "$E2E_TMP/head")"
  grep -qF "<code>$archive</code>" "$E2E_TMP/page" || fail "$page: the page does not name $archive: $(cat "$E2E_TMP/page")"
  grep -qF "directory the server was started from" "$E2E_TMP/page" || fail "$page: the page does not say where: $(cat "$E2E_TMP/page")"
done <<'PAGES'
/admin|admin.zip
/demo/live-room|demo-live-room.zip
/demo/meeting-room|demo-meeting-room.zip
/demo/customer-service|demo-customer-service.zip
PAGES

# The archive put in place is served at once.
mkdir -p "$E2E_TMP/ui/demo/live-room"
echo "<html><body>live room demo e2e-4711</body></html>" >"$E2E_TMP/ui/demo/live-room/index.html"
(cd "$E2E_TMP/ui" && zip -qr "$E2E_TMP/demo-live-room.zip" demo)
status="$(curl -s -o "$E2E_TMP/page" -w '%{http_code}' "$base/demo/live-room/")"
[ "$status" = 200 ] || fail "with the archive: status $status: $(head -c 300 "$E2E_TMP/page")"
grep -q "e2e-4711" "$E2E_TMP/page" || fail "with the archive: not its page: $(head -c 300 "$E2E_TMP/page")"
# The others still say what they wait for.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/demo/meeting-room/")" = 404 ] || fail "meeting room served without its archive"
stop_server TERM
echo "PASS: missing interface archives are named, present ones served"
