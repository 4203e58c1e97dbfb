#!/usr/bin/env bash
# A player's resends are bounded by the stream's rate: srt-live-transmit subscribes through a relay
# of the test (peers/srt_relay.py) that withholds its ACKs and sends 200 NAKs a second, each naming
# the last 3,000 sequence numbers; beside it another srt-live-transmit plays through a plain relay.
# The attacked player is sent at most about twice what the plain one is (the stream's rate), and
# the plain one still gets a stream that decodes.
source "$(dirname "$0")/lib.sh"

need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_command srt-live-transmit srt-tools

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -maxrate 2M -bufsize 1M -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/res" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/res" || fail "the stream never became playable"

secs=14
relay() {
  local name="$1" addr="$2" port
  shift 2
  port="$(free_udp_port)"
  /usr/bin/python3 "$E2E_DIR/peers/srt_relay.py" "$port" "$SRT_PORT" --bind "$addr" --seconds "$secs" \
    --stats "$E2E_TMP/relay-$name.json" "$@" &
  track $!
  RELAY_PIDS+=($!)
  sleep 0.3
  timeout "$secs" srt-live-transmit -q "srt://127.0.0.1:$port?streamid=subscribe:live/res" "file://con" \
    >"$E2E_TMP/sub-$name.ts" 2>/dev/null &
  track $!
}
RELAY_PIDS=()
relay plain 127.0.0.2
relay flood 127.0.0.3 --withhold-acks --naks-per-second 200 --nak-span 3000
for p in "${RELAY_PIDS[@]}"; do wait "$p" || true; done

# Bytes a second from the server to each player, from the 4th second on (past the first
# second's estimate of the input rate).
read -r plain flood naks < <(/usr/bin/python3 - "$E2E_TMP/relay-plain.json" "$E2E_TMP/relay-flood.json" <<'PY'
import json, sys
p, f = (json.load(open(x)) for x in sys.argv[1:3])
def rate(r):
    s = r["per_second"][4:-2]
    return sum(b for b, _ in s) // max(1, len(s))
print(rate(p), rate(f), f["naks"])
PY
)
echo "plain player: $plain B/s; player withholding ACKs with $naks NAKs: $flood B/s (x$(awk -v a="$flood" -v b="$plain" 'BEGIN{printf "%.2f", a / b}'))"
[ "$plain" -ge 150000 ] || fail "the plain player got only $plain B/s"
[ "$naks" -ge 1000 ] || fail "the relay sent only $naks NAKs"
[ "$flood" -le $((plain * 5 / 2)) ] || fail "the NAK flood got $flood B/s against the stream's $plain"
ffmpeg -nostdin -v error -i "$E2E_TMP/sub-plain.ts" -f null - 2>/dev/null || fail "the plain player's capture does not decode"
kill -0 "$SERVER_PID" || fail "server died"
echo ok
