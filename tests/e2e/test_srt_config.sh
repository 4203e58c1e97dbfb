#!/usr/bin/env bash
# SRT that cannot start safely fails its start, and the failed start ends the process with
# status 1: a taken port, a passphrase of the wrong length. A passphrase that cannot be read keeps
# SRT off rather than fall back to an unencrypted listener; another value that cannot be read takes
# its default alone, and the passphrase beside it stays in force.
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

for c in "short|  passphrase: \"short\"\n|passphrase"; do
  IFS='|' read -r name lines field <<<"$c"
  run_with "$name" "$lines"
  run_to_failed_start "$E2E_TMP/$name.yaml" srt
  grep -q "stays off" "$E2E_TMP/server.log" || fail "$name: SRT not refused"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "error" || fail "$name: not an ERROR line"
  grep "stays off" "$E2E_TMP/server.log" | grep -q "\`$field\`" || fail "$name: field not named"
  ! grep -q "SRT server listening" "$E2E_TMP/server.log" || fail "$name: SRT listens anyway"
  ! grep -q "a-good-passphrase" "$E2E_TMP/server.log" || fail "$name: passphrase logged"
done

# A passphrase that does not read: SRT stays off, named, and the rest of the server runs.
run_with unreadable "  passphrase: [\"a-good-passphrase\"]\n"
start_server "$E2E_TMP/unreadable.yaml"
grep -F "Failed to initialize plugin 'srt'" "$E2E_TMP/server.log" | grep -q '`passphrase`' || fail "unreadable: SRT not refused"
! grep -q "SRT server listening" "$E2E_TMP/server.log" || fail "unreadable: SRT listens anyway"
! grep -q "a-good-passphrase" "$E2E_TMP/server.log" || fail "unreadable: passphrase logged"
stop_server TERM

# Another value that does not read: its default alone, SRT encrypted on the file's address.
secret="a-good-passphrase"
run_with latency "  passphrase: \"$secret\"\n  latency_ms: \"x\"\n"
start_server "$E2E_TMP/latency.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "latency: SRT did not listen"
[ "$(grep -cF "The value of \`latency_ms\` in section 'srt' does not read" "$E2E_TMP/server.log")" = 1 ] ||
  fail "latency: no single warning naming the field"
srt="srt://127.0.0.1:${SRT_PORT}"
for name in none right; do
  opts=""
  [ "$name" = right ] && opts="&passphrase=$secret&pbkeylen=16"
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 4 -c:v libx264 -preset ultrafast -g 25 \
    -pix_fmt yuv420p -f mpegts "$srt?streamid=publish:live/$name$opts" >"$E2E_TMP/$name.log" 2>&1 &
  track "$!"
done
wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/right" 10 || fail "latency: the passphrase did not publish"
sleep 1
! grep -q "SRT publish started: live/none" "$E2E_TMP/server.log" || fail "latency: a caller without the passphrase was let in"
! grep -q "$secret" "$E2E_TMP/server.log" || fail "latency: passphrase logged"
stop_server TERM
echo ok
