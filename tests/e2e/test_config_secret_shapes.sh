#!/usr/bin/env bash
# A secret is masked by its key whatever its value's shape (login on, curl): `srt.passphrase` as a
# mapping, and a number, in the file: no view (the API's section and its fallbacks, the centre's
# source view, the page with its password field, the file view) holds its text.
source "$(dirname "$0")/lib.sh"

pass="e2e-admin-pass-5514"
cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
for shape in '  passphrase:\n    x: "hunter2-secret-77"' '  passphrase: 98765432107'; do
  cp "$cfg" "$E2E_TMP/shape.yaml"
  srt_config "$E2E_TMP/shape.yaml" "$shape"
  start_server "$E2E_TMP/shape.yaml"
  for view in /api/config/srt /config/srt "/config/page/srt?lang=en" /api/config/file; do
    curl -s -u "$auth" "$base$view" >"$E2E_TMP/view"
    [ -s "$E2E_TMP/view" ] || fail "$view answered nothing"
    grep -qE "hunter2-secret-77|98765432107" "$E2E_TMP/view" && fail "$view holds the passphrase: $(head -c 600 "$E2E_TMP/view")"
  done
  grep -qE "hunter2-secret-77|98765432107" "$E2E_TMP/server.log" && fail "the log holds the passphrase"
  # SRT stays off for it: no line says a default of SRT's is in force.
  grep -q "'srt' stays off" "$E2E_TMP/server.log" || fail "no line says SRT stays off"
  grep -E "configuration of 'srt'.*is in force" "$E2E_TMP/server.log" && fail "a line says a default is in force while SRT is off"
  stop_server TERM
done
echo ok
