#!/usr/bin/env bash
# Ending the server over the management API (ordered shutdown, exit 0; restart, exit 1), and the
# management login: without credentials 401 and the server runs on, with them the call passes.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
rm -f "$E2E_TMP/server.log"
start_server "$E2E_TMP/config.yaml"
out="$(curl -s -X POST "http://127.0.0.1:${HTTP_PORT}/api/shutdown")"
[ "$out" = '{"code":0,"data":{"status":"shutting_down"},"message":"Server is shutting down"}' ] || fail "shutdown reply: $out"
wait_exit "$SERVER_PID" 15
[ "$EXIT_STATUS" = 0 ] || fail "shutdown exit status $EXIT_STATUS"
grep -q "Stopping all plugins..." "$E2E_TMP/server.log" || fail "no ordered shutdown"
grep -q "Server stopped" "$E2E_TMP/server.log" || fail "shutdown did not finish"

write_config "$E2E_TMP/config.yaml"
rm -f "$E2E_TMP/server.log"
start_server "$E2E_TMP/config.yaml"
curl -s -X POST "http://127.0.0.1:${HTTP_PORT}/api/restart" | grep -q '"restarting"' || fail "restart reply"
wait_exit "$SERVER_PID" 15
[ "$EXIT_STATUS" = 1 ] || fail "restart exit status $EXIT_STATUS"
grep -q "Server stopped" "$E2E_TMP/server.log" || fail "restart skipped the ordered shutdown"

write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: "boss"\n    password: "s3cret"/' "$E2E_TMP/config.yaml"
rm -f "$E2E_TMP/server.log"
start_server "$E2E_TMP/config.yaml"
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:${HTTP_PORT}/api/shutdown")"
[ "$code" = 401 ] || fail "shutdown without login gave $code"
code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${HTTP_PORT}/annexb/live/x")"
[ "$code" = 401 ] || fail "keyframe without login gave $code"
sleep 1.5
kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended after a refused shutdown"
out="$(curl -s -u boss:s3cret "http://127.0.0.1:${HTTP_PORT}/api/")"
echo "$out" | grep -q '"name":"Ostrivel"' || fail "login refused: $out"
code="$(curl -s -o /dev/null -w '%{http_code}' -u boss:wrong "http://127.0.0.1:${HTTP_PORT}/api/")"
[ "$code" = 401 ] || fail "wrong password gave $code"
curl -s -u boss:s3cret -X POST "http://127.0.0.1:${HTTP_PORT}/api/shutdown" | grep -q shutting_down || fail "shutdown with login"
wait_exit "$SERVER_PID" 15
[ "$EXIT_STATUS" = 0 ] || fail "exit status $EXIT_STATUS"
echo "ok"
