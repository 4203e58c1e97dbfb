#!/usr/bin/env bash
# Long-lived HTTP replies keep their places by what they do: at an HTTP cap of 300 held by room
# members that only answer pings and by event streams (with the login off), or by those members
# and bodies at 1,200 B/s (login on), curl, the admin's save and ffprobe over HTTP-FLV from other
# addresses are answered within 2 s, 10 of 10, and members made to give way join again; keep-alive
# queries of a silent GB28181 device's records leave the door to a prober. See give_way.py
# (http_long, gb_records).
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffprobe ffmpeg
need_command ffmpeg ffmpeg
ulimit -n 4096 2>/dev/null || true

HTTP_CAP=300
pass="e2e-long-pass-7314"
export OSTRIVEL_HTTP_MAX_CONNECTIONS=$HTTP_CAP
for login in ${HTTP_LONG_LOGINS:-off on}; do
  write_config "$E2E_TMP/config.yaml"
  if [ "$login" = on ]; then
    /usr/bin/python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
  fi
  # The saves of the run before stored its RTMP address: each run starts from a fresh database.
  rm -f "$E2E_TMP/server.log" "$E2E_TMP"/test.db*
  start_server "$E2E_TMP/config.yaml"
  base="http://127.0.0.1:${HTTP_PORT}"
  publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/long" 150
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/long" || { tail -5 "$E2E_TMP/publish.log"; fail "the test stream never became playable (login $login)"; }
  extra='"sip": '"$SIP_PORT"
  [ "$login" = on ] && extra='"admin_pass": "'"$pass"'"'
  cat >"$E2E_TMP/ports.json" <<JSON
{"http": $HTTP_PORT, "http_cap": $HTTP_CAP, "rtmp": $RTMP_PORT, "long": true, $extra,
 "flv_url": "$base/flv/live/long.flv"}
JSON
  set +e
  (cd "$E2E_DIR" && timeout 120 /usr/bin/python3 give_way.py "$E2E_TMP/ports.json")
  rc=$?
  set -e
  [ -z "${GIVE_WAY_LOG:-}" ] || cp "$E2E_TMP/server.log" "$GIVE_WAY_LOG.$login"
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
  [ "$rc" = 0 ] || fail "long-lived replies with the login $login (status $rc)"
  grep -Eq "(HTTP connection limit of $HTTP_CAP reached, closing the oldest idle connection|HTTP long-lived replies at their bound of 270, closing the oldest idle one) of 127\.0\.12\." \
    "$E2E_TMP/server.log" || fail "no room member gave way (login $login)"
  stop_server
done
echo PASS
