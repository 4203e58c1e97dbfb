#!/usr/bin/env bash
# WebSocket-FLV playback of a stream published over RTMP: the first message is the 13-byte FLV
# header, and the messages written one after the other decode with ffprobe as H.264 + AAC, with
# both tracks in timestamp order from the join on; a ping in the stream gets its pong and the
# client's close its reply; an audio-only stream is announced as such, and a stream's last frames
# reach a player that watched it to its end. While a stream is awaited: 2,000 clients that upgrade
# and end at once give their descriptors back within 2 s and /api/ answers at once; a ping and a
# close sent in the upgrade's own segment are answered; a player with a 2 s keepalive waits 20 s
# without being dropped and then plays.
source "$(dirname "$0")/lib.sh"

# The Debian python3 carries python3-websockets, whatever python3 comes first in PATH.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || fail "python3-websockets is not installed"

write_config "$E2E_TMP/config.yaml"
# The churn below opens 2,000 players from this one address: the address's share of the HTTP cap
# is raised to the cap for it (the share has its own tests).
OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS=10000 start_server "$E2E_TMP/config.yaml"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

cat >"$E2E_TMP/ws_play.py" <<'PY'
import asyncio, sys, websockets

async def main(url, out, secs):
    first = None
    count = 0
    pong = "none"

    async def probe(ws):
        # A ping in the middle of the stream: its pong comes back among the frames.
        nonlocal pong
        await asyncio.sleep(1)
        waiter = await ws.ping(b"probe")
        try:
            await asyncio.wait_for(waiter, 3)
            pong = "ok"
        except asyncio.TimeoutError:
            pong = "lost"

    with open(out, "wb") as f:
        async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
            loop = asyncio.get_running_loop()
            end = loop.time() + secs
            prober = asyncio.create_task(probe(ws)) if secs > 2 else None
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
            if prober:
                await prober
    # Our close is answered with its own status.
    print(count, first.hex() if first is not None else "", pong, ws.close_code)

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
PY

out="$(timeout 20 "$PY" "$E2E_TMP/ws_play.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/test.flv" "$E2E_TMP/ws.flv" 4)" \
  || fail "WebSocket player failed: $out"
read -r count first pong close_code <<<"$out"
[ "$first" = "464c5601050000000900000000" ] || fail "first message is not the 13-byte FLV header: $first"
[ "$count" -gt 50 ] || fail "only $count messages in 4 s"
[ "$pong" = ok ] || fail "the ping in the stream got no pong ($pong)"
[ "$close_code" = 1000 ] || fail "the client's close was answered with $close_code, not 1000"

probe="$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/ws.flv" 2>"$E2E_TMP/probe.err")" \
  || fail "ffprobe failed: $(cat "$E2E_TMP/probe.err")"
echo "$probe" | grep -qx h264 || fail "no H.264 in the WebSocket-FLV stream: $probe"
echo "$probe" | grep -qx aac || fail "no AAC in the WebSocket-FLV stream: $probe"

# Tag order: after the sequence headers, timestamps of both tracks together never go back by more
# than a frame, and the first audio is within half a second of the first video.
cat >"$E2E_TMP/tags.py" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
pos, tags = 13, []
while pos + 11 <= len(d):
    t, size = d[pos] & 0x1F, int.from_bytes(d[pos + 1:pos + 4], "big")
    ts = int.from_bytes(d[pos + 4:pos + 7], "big") | (d[pos + 7] << 24)
    body = d[pos + 11:pos + 11 + size]
    seq = (t == 9 and len(body) > 1 and body[1] == 0) or (t == 8 and len(body) > 1 and (body[0] >> 4) == 10 and body[1] == 0)
    if t in (8, 9) and not seq:
        tags.append((t, ts))
    pos += 11 + size + 4
if sys.argv[2] == "last":
    print(max(ts for t, ts in tags if t == 9) if any(t == 9 for t, _ in tags) else -1)
    sys.exit(0)
first = {t: ts for t, ts in reversed(tags)}
if 8 not in first or 9 not in first:
    sys.exit("missing a track: %s" % tags[:10])
if abs(first[8] - first[9]) > 500:
    sys.exit("first audio at %d ms, first video at %d ms" % (first[8], first[9]))
top = 0
for t, ts in tags:
    if ts + 50 < top:
        sys.exit("tag at %d ms after one at %d ms" % (ts, top))
    top = max(top, ts)
PY
python3 "$E2E_TMP/tags.py" "$E2E_TMP/ws.flv" order || fail "WebSocket-FLV tags out of order"
kill "$PUBLISH_PID" 2>/dev/null

# Audio only: the header names only audio.
ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 20 -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/sound" >"$E2E_TMP/sound.log" 2>&1 &
SOUND_PID=$!
track "$SOUND_PID"
for ((i = 0; i < 15; i++)); do
  timeout 5 ffprobe -v quiet -show_entries stream=codec_name -of csv "rtmp://127.0.0.1:${RTMP_PORT}/live/sound" 2>/dev/null \
    | grep -q aac && break
  sleep 1
done
out="$(timeout 20 "$PY" "$E2E_TMP/ws_play.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/sound.flv" "$E2E_TMP/sound.flv" 2)" \
  || fail "WebSocket player of the audio-only stream failed: $out"
read -r _ first _ <<<"$out"
[ "$first" = "464c5601040000000900000000" ] || fail "audio-only stream announced as: $first"
kill "$SOUND_PID" 2>/dev/null

# Stream end: a player that joins early and stays to the end gets the last frames (6 s at 25 fps:
# the last video tag at 5.96 s).
out_file="$E2E_TMP/end.flv"
timeout 30 "$PY" "$E2E_TMP/ws_play.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/end.flv" "$out_file" 25 >"$E2E_TMP/end.out" 2>&1 &
END_PLAYER=$!
track "$END_PLAYER"
sleep 0.5
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 6 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/end" >"$E2E_TMP/end_publish.log" 2>&1 \
  || fail "publisher of the ending stream failed: $(cat "$E2E_TMP/end_publish.log")"
wait_exit "$END_PLAYER" 30
last="$(python3 "$E2E_TMP/tags.py" "$out_file" last)"
[ "$last" -ge 5900 ] || fail "last video tag of the ended stream at $last ms, not 5960 ($(cat "$E2E_TMP/end.out"))"

# --- while the stream is awaited ---------------------------------------------------------------
WAIT="$E2E_DIR/peers/ws_wait_client.py"
# The player waits 20 s (pings every 2 s, each answered within 2 s or the player gives up), then
# the stream is published; it plays until 30 s.
timeout 45 "$PY" "$WAIT" keepalive "$HTTP_PORT" /flv/live/later.flv 30 >"$E2E_TMP/later.out" 2>&1 &
LATER=$!
track "$LATER"
started=$SECONDS

fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }
fd_before="$(fds)"
out="$(timeout 60 "$PY" "$WAIT" churn "$HTTP_PORT" 2000)" || fail "churn: $out"
ended=$(date +%s.%N)
api="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 2 "http://127.0.0.1:${HTTP_PORT}/api/")" || true
back=""
for _ in $(seq 1 40); do
  now="$(fds)"
  if [ "$now" -le $((fd_before + 5)) ]; then back="$(echo "$(date +%s.%N) - $ended" | bc)"; break; fi
  sleep 0.05
done
echo "$out; descriptors $fd_before before, back to $now after ${back:-more than 2} s; /api/: $api"
[ -n "$back" ] || fail "2,000 ended clients left $((now - fd_before)) descriptors after 2 s"
[ "${api%% *}" = 200 ] || fail "/api/ answered '$api' after the churn"

out="$(timeout 15 "$PY" "$WAIT" early "$HTTP_PORT")" || fail "frames with the upgrade: $out"
echo "frames with the upgrade: $out"

kill -0 "$LATER" 2>/dev/null || fail "the waiting player was dropped: $(cat "$E2E_TMP/later.out")"
left=$((20 - (SECONDS - started)))
[ "$left" -le 0 ] || sleep "$left"
kill -0 "$LATER" 2>/dev/null || fail "the waiting player was dropped: $(cat "$E2E_TMP/later.out")"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/later" 12
wait_exit "$LATER" 25
[ "$EXIT_STATUS" = 0 ] || fail "the waiting player ended with $EXIT_STATUS: $(cat "$E2E_TMP/later.out")"
videos="$(tail -n 1 "$E2E_TMP/later.out")"
echo "the player that waited 20 s got $videos video tags"
[ "$videos" -gt 25 ] 2>/dev/null || fail "the player that waited got $videos video tags"
echo ok
