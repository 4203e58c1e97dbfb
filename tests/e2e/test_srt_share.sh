#!/usr/bin/env bash
# The SRT cap keeps a share per address: with srt.max_connections 60 (a share of 6), ten
# subscribers from one address (libsrt callers, peers/srt_callers.py) get 6 places and the rest are
# refused in the handshake with one line, while srt-live-transmit from another address still
# connects and receives the stream; once the ten have left, their address is served again.
source "$(dirname "$0")/lib.sh"

need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_command srt-live-transmit srt-tools
/usr/bin/python3 -c 'import ctypes; ctypes.CDLL("libsrt-gnutls.so.1.5")' 2>/dev/null || skip "libsrt (GnuTLS) missing"

write_config "$E2E_TMP/config.yaml"
srt_config "$E2E_TMP/config.yaml" "  max_connections: 60\n"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/share" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/share" || fail "the stream never became playable"

/usr/bin/python3 "$E2E_DIR/peers/srt_callers.py" 127.0.0.1 "$SRT_PORT" 10 "subscribe:live/share" --bind 127.0.0.5 \
  --timeout 4 --hold 14 >"$E2E_TMP/callers.out" 2>&1 &
callers=$!
track "$callers"
for _ in $(seq 1 60); do grep -q "^connected=" "$E2E_TMP/callers.out" && break; sleep 0.2; done
held="$(sed -n 's/^connected=\([0-9]*\) refused=\([0-9]*\)$/\1 \2/p' "$E2E_TMP/callers.out")"
echo "10 callers from 127.0.0.5: connected/refused $held"
[ "$held" = "6 4" ] || fail "the share of 6: $held ($(cat "$E2E_TMP/callers.out"))"
n="$(grep -c "SRT connection share of 6 per address reached, refusing the caller from 127.0.0.5" "$E2E_TMP/server.log" || true)"
[ "$n" -eq 1 ] || fail "the share's refusals logged $n times"

# Another address, while the first holds its share: connected and served.
timeout 6 srt-live-transmit -q "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/share&mode=caller&adapter=127.0.0.6" \
  "file://con" >"$E2E_TMP/other.ts" 2>"$E2E_TMP/other.err" || true
bytes="$(stat -c %s "$E2E_TMP/other.ts")"
echo "srt-live-transmit from 127.0.0.6: $bytes bytes"
[ "$bytes" -gt 100000 ] || fail "the caller from another address got $bytes bytes: $(head -3 "$E2E_TMP/other.err")"
ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/other.ts" | grep -qx h264 || fail "its capture has no video"
grep -q "^t=[0-9]* open=6$" "$E2E_TMP/callers.out" || fail "the share's callers were not held meanwhile"

# The share is given back when its connections end.
wait "$callers" || true
sleep 1
out="$(/usr/bin/python3 "$E2E_DIR/peers/srt_callers.py" 127.0.0.1 "$SRT_PORT" 6 "subscribe:live/share" --bind 127.0.0.5 --timeout 4)"
echo "again from 127.0.0.5: $out"
[ "$out" = "connected=6 refused=0" ] || fail "the address's places were not given back: $out"
kill -0 "$SERVER_PID" || fail "server died"
echo ok
