#!/usr/bin/env bash
# SRT that cannot start safely stays off and leaves the rest of the server running: a taken port,
# a passphrase of the wrong length, and a section with a passphrase that cannot be read (which
# must not fall back to an unencrypted listener).
source "$(dirname "$0")/lib.sh"

run_with() {  # <name> <extra srt lines>
  write_config "$E2E_TMP/$1.yaml"
  srt_config "$E2E_TMP/$1.yaml" "$2"
}

# A taken port.
run_with taken ""
python3 -c "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', ${SRT_PORT})); time.sleep(30)" &
track $!
sleep 0.3
start_server "$E2E_TMP/taken.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server error: io error:" 5 || fail "bind failure not logged"
[ "$(curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/hls/index.m3u8")" = "Invalid HLS path" ] || fail "server not serving"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"

for c in "short|  passphrase: \"short\"\n|passphrase" "unreadable|  passphrase: \"a-good-passphrase\"\n  latency_ms: \"x\"\n|latency_ms"; do
  IFS='|' read -r name lines field <<<"$c"
  run_with "$name" "$lines"
  start_server "$E2E_TMP/$name.yaml"
  wait_for_log "$E2E_TMP/server.log" "stays off" 5 || fail "$name: SRT not refused"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "error" || fail "$name: not an ERROR line"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "\`$field\`" || fail "$name: field not named"
  ! grep -q "SRT server listening" "$E2E_TMP/server.log" || fail "$name: SRT listens anyway"
  ! grep -q "a-good-passphrase" "$E2E_TMP/server.log" || fail "$name: passphrase logged"
  [ "$(curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/hls/index.m3u8")" = "Invalid HLS path" ] || fail "$name: server down"
  stop_server
done
echo ok
