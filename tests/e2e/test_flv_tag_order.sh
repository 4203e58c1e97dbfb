#!/usr/bin/env bash
# Both tracks stay in timestamp order for the whole play, not only in a new player's backlog:
# 20 s of a B-frame H.264 + AAC stream captured over HTTP-FLV, WebSocket-FLV and RTMP holds no
# tag (message) stamped earlier than the one before it.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/bf"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$rtmp" \
  >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "$rtmp" || fail "stream never became playable"

cat >"$E2E_TMP/ws_capture.py" <<'PY'
import asyncio, sys, websockets

async def main(url, out, secs):
    with open(out, "wb") as f:
        async with websockets.connect(url, max_size=None) as ws:
            loop = asyncio.get_running_loop()
            end = loop.time() + secs
            while loop.time() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=max(0.1, end - loop.time()))
                except asyncio.TimeoutError:
                    break
                f.write(m)

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
PY

curl -s -N --max-time 20 "http://127.0.0.1:${HTTP_PORT}/flv/live/bf.flv" -o "$E2E_TMP/http.flv" &
p1=$!
timeout 30 "$PY" "$E2E_TMP/ws_capture.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/bf.flv" "$E2E_TMP/ws.flv" 20 &
p2=$!
timeout 30 python3 "$E2E_DIR/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live bf 20 >"$E2E_TMP/rtmp.out" 2>&1 &
p3=$!
wait "$p1" "$p2" "$p3" || true

# Tag timestamps in the order they came: FLV tags (audio 8, video 9), RTMP messages.
flv_stamps() {
  python3 - "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
assert b[:3] == b"FLV", "not FLV"
i = struct.unpack(">I", b[5:9])[0] + 4
while i + 11 <= len(b):
    kind, size = b[i], int.from_bytes(b[i + 1:i + 4], "big")
    ts = int.from_bytes(b[i + 4:i + 7], "big") | (b[i + 7] << 24)
    if i + 11 + size + 4 > len(b):
        break
    # Sequence headers (AVC/AAC packet type 0) are stamped 0 by design.
    seq = len(b) > i + 12 and b[i + 12] == 0 and (kind == 9 or (b[i + 11] >> 4) == 10)
    if kind in (8, 9) and not seq:
        print(kind, ts)
    i += 11 + size + 4
PY
}
check_order() {  # check_order <name> <file of "kind ts" lines>
  "$PY" - "$1" "$2" <<'PY'
import sys
name, rows = sys.argv[1], [l.split() for l in open(sys.argv[2]) if l.strip()]
ts = [int(t) for _, t in rows]
kinds = {k for k, _ in rows}
assert len(ts) > 400 and kinds >= {"8", "9"}, (name, len(ts), kinds)
back = [(i, ts[i - 1], ts[i]) for i in range(1, len(ts)) if ts[i] < ts[i - 1]]
assert not back, "%s: %d of %d tags stamped earlier than the one before, first %s" % (name, len(back), len(ts), back[:5])
print("%s: %d tags in order over %.1f s" % (name, len(ts), (ts[-1] - ts[0]) / 1000))
PY
}
flv_stamps "$E2E_TMP/http.flv" >"$E2E_TMP/http.ts" || fail "HTTP-FLV capture unreadable"
flv_stamps "$E2E_TMP/ws.flv" >"$E2E_TMP/ws.ts" || fail "WS-FLV capture unreadable"
awk '$1 == "msg" && ($2 == 8 || $2 == 9) && !(($5 ~ /^af00/) || ($5 ~ /^1700/)) {print $2, $3}' "$E2E_TMP/rtmp.out" >"$E2E_TMP/rtmp.ts"
check_order HTTP-FLV "$E2E_TMP/http.ts" || fail "HTTP-FLV tags out of order"
check_order WS-FLV "$E2E_TMP/ws.ts" || fail "WS-FLV tags out of order"
check_order RTMP "$E2E_TMP/rtmp.ts" || fail "RTMP messages out of order"
echo ok
