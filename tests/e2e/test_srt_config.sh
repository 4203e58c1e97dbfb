#!/usr/bin/env bash
# SRT that cannot start safely fails its start, and the failed start ends the process with
# status 1: a taken port, a passphrase of the wrong length, and a section with a passphrase that
# cannot be read (which must not fall back to an unencrypted listener).
source "$(dirname "$0")/lib.sh"

run_with() {  # <name> <extra srt lines>
  write_config "$E2E_TMP/$1.yaml"
  srt_config "$E2E_TMP/$1.yaml" "$2"
}

# A taken port.
run_with taken ""
python3 -c "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', ${SRT_PORT})); time.sleep(30)" &
holder=$!
track "$holder"
sleep 0.3
run_to_failed_start "$E2E_TMP/taken.yaml" srt
grep -q "SRT server error: io error:" "$E2E_TMP/server.log" || fail "bind failure not logged"
kill "$holder" 2>/dev/null || true

for c in "short|  passphrase: \"short\"\n|passphrase" "unreadable|  passphrase: \"a-good-passphrase\"\n  latency_ms: \"x\"\n|latency_ms"; do
  IFS='|' read -r name lines field <<<"$c"
  run_with "$name" "$lines"
  run_to_failed_start "$E2E_TMP/$name.yaml" srt
  grep -q "stays off" "$E2E_TMP/server.log" || fail "$name: SRT not refused"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "error" || fail "$name: not an ERROR line"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "\`$field\`" || fail "$name: field not named"
  ! grep -q "SRT server listening" "$E2E_TMP/server.log" || fail "$name: SRT listens anyway"
  ! grep -q "a-good-passphrase" "$E2E_TMP/server.log" || fail "$name: passphrase logged"
done
echo ok
