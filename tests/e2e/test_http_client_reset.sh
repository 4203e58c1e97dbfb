#!/usr/bin/env bash
# Players that leave in the middle of a segment reply, by reset or by a plain close, while the
# server is still sending the file: the server stays up, and a player after them gets a whole
# segment that decodes.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"
for ((i = 0; i < 200; i++)); do
  [ "$(curl -s --max-time 5 "$base/hls/live/test/index.m3u8" | grep -c '\.ts$')" -ge 2 ] && break
  sleep 0.1
done

left="$(timeout 60 /usr/bin/python3 "$(dirname "$0")/http_reset_client.py" 127.0.0.1 "$HTTP_PORT" \
  /hls/live/test/index.m3u8 30 2>"$E2E_TMP/clients.err")" || true
sleep 1
if ! kill -0 "$SERVER_PID" 2>/dev/null; then
  st=0; wait "$SERVER_PID" || st=$?
  fail "server died (status $st) after ${left:-0} clients left: $(tail -3 "$E2E_TMP/clients.err")"
fi
[ "${left:-0}" -eq 30 ] || fail "only ${left:-0} of 30 clients ran: $(tail -3 "$E2E_TMP/clients.err")"

seg="$(curl -s --max-time 5 "$base/hls/live/test/index.m3u8" | grep '\.ts$' | tail -1)"
curl -sf --max-time 10 -o "$E2E_TMP/seg.ts" "$base/hls/live/test/$seg" || fail "segment $seg not served"
# A TS file lists its streams twice (under its program too): the first line is enough.
out="$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$E2E_TMP/seg.ts")"
frames="${out%%$'\n'*}"
[ "${frames:-0}" -gt 0 ] 2>/dev/null || fail "segment $seg has no video frames"
echo "PASS"
