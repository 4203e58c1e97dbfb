#!/usr/bin/env bash
# At a full HTTP cap, keep-alive connections that sent one request and went idle give way to a
# new client, as silent ones do: curl from another address is answered every time, within 2 s
# (http_idle_keepalive_cap.py).
source "$(dirname "$0")/lib.sh"
need_command curl curl

HTTP_CAP=30
write_config "$E2E_TMP/config.yaml"
export OSTRIVEL_HTTP_MAX_CONNECTIONS=$HTTP_CAP
start_server "$E2E_TMP/config.yaml"
set +e
timeout 60 /usr/bin/python3 "$E2E_DIR/http_idle_keepalive_cap.py" "$HTTP_PORT" "$HTTP_CAP"
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "a new client was kept out by idle keep-alive connections (status $rc)"
echo PASS
