#!/usr/bin/env bash
# WebSocket-FLV playback of a stream published over RTMP: the first message is the 13-byte FLV
# header, and the messages written one after the other decode with ffprobe as H.264 + AAC.
source "$(dirname "$0")/lib.sh"

# The Debian python3 carries python3-websockets, whatever python3 comes first in PATH.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || fail "python3-websockets is not installed"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

cat >"$E2E_TMP/ws_play.py" <<'PY'
import asyncio, sys, websockets

async def main(url, out, secs):
    first = None
    count = 0
    with open(out, "wb") as f:
        async with websockets.connect(url, max_size=None) as ws:
            loop = asyncio.get_running_loop()
            end = loop.time() + secs
            while loop.time() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=max(0.1, end - loop.time()))
                except asyncio.TimeoutError:
                    break
                if not isinstance(m, bytes):
                    sys.exit("text message received")
                if first is None:
                    first = m
                f.write(m)
                count += 1
    print(count, first.hex() if first is not None else "")

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
PY

out="$(timeout 20 "$PY" "$E2E_TMP/ws_play.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/test.flv" "$E2E_TMP/ws.flv" 4)" \
  || fail "WebSocket player failed: $out"
count="${out%% *}"
first="${out#* }"
[ "$first" = "464c5601050000000900000000" ] || fail "first message is not the 13-byte FLV header: $first"
[ "$count" -gt 50 ] || fail "only $count messages in 4 s"

probe="$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/ws.flv" 2>"$E2E_TMP/probe.err")" \
  || fail "ffprobe failed: $(cat "$E2E_TMP/probe.err")"
echo "$probe" | grep -qx h264 || fail "no H.264 in the WebSocket-FLV stream: $probe"
echo "$probe" | grep -qx aac || fail "no AAC in the WebSocket-FLV stream: $probe"
echo ok
