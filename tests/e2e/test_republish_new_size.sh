#!/usr/bin/env bash
# Players kept across a publisher's change play the new stream right: with wait_close_timeout,
# ffmpeg publishes 640x360 (High profile) over RTMP for 8 s, leaves, and 1.5 s later publishes
# 320x240 (Baseline) for 12 s, then 320x240 (High) for 6 s. ffmpeg playing over RTMP and
# HTTP-FLV, and a WebSocket-FLV capture that ffmpeg decodes afterwards, each decode at least 200
# pictures at 320x240 with no decoder error and presentation times that never go back; what a raw
# RTMP reader, an HTTP-FLV download and the WebSocket-FLV capture carry has timestamps that never
# go back in either track, the sequence headers sent at each change included (they carry the time
# of the frame they precede); the live HLS playlist marks the discontinuity and its newest segment
# reads 320x240, and an FLV recording started under the first publisher plays all three the same
# way. An HLS recording of a
# publisher that sends no frame leaves no directory and no row.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
PY=/usr/bin/python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" global "  publish:\n    wait_close_timeout: 10"
cat >>"$E2E_TMP/config.yaml" <<YAML
hls:
  segment_duration: 1
  output_dir: "${E2E_TMP}/hls"
YAML
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/rs"
http="http://127.0.0.1:${HTTP_PORT}"

publish() {  # size seconds profile (x264's ultrafast preset makes Baseline whatever is asked)
  local preset=ultrafast
  [ "$3" = high ] && preset=veryfast
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=$1:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$2" -c:v libx264 -preset "$preset" -tune zerolatency -profile:v "$3" -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f flv "$rtmp" >>"$E2E_TMP/publish.log" 2>&1 &
  PUB=$!
  track "$PUB"
}

# A player decodes what it gets as it comes, one line per picture (size and presentation time).
play() {  # url log
  ffmpeg -nostdin -loglevel level+info -copyts -i "$1" -map 0:v -vf showinfo -fps_mode passthrough -f null - \
    >"$2" 2>&1 &
  track $!
  PLAYER=$!
}

cat >"$E2E_TMP/ws_capture.py" <<'PYEOF'
import asyncio, sys, websockets

async def main(url, out, secs):
    with open(out, "wb") as f:
        async with websockets.connect(url, max_size=None) as ws:
            loop = asyncio.get_running_loop()
            end = loop.time() + secs
            while loop.time() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=max(0.1, end - loop.time()))
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    break
                f.write(m)

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
PYEOF

publish 640x360 8 high
wait_for_stream "$rtmp" || fail "the first publisher never became playable"
play "$rtmp" "$E2E_TMP/rtmp.log"
rtmp_player=$PLAYER
play "$http/flv/live/rs.flv" "$E2E_TMP/http.log"
http_player=$PLAYER
timeout 80 "$PY" "$E2E_TMP/ws_capture.py" "ws://127.0.0.1:${HTTP_PORT}/flv/live/rs.flv" "$E2E_TMP/ws.flv" 60 &
ws_player=$!
track "$ws_player"
# Raw readers: every RTMP message as it comes ("msg TYPE TS LEN HEX32"), the HTTP-FLV body as is.
timeout 80 "$PY" "$E2E_DIR/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live rs 60 >"$E2E_TMP/rtmp_raw.txt" 2>&1 &
rtmp_raw=$!
track "$rtmp_raw"
curl -s -N --max-time 60 -o "$E2E_TMP/http_raw.flv" "$http/flv/live/rs.flv" &
http_raw=$!
track "$http_raw"
curl -s -o /dev/null --max-time 10 "$http/hls/live/rs/index.m3u8" || true
rec="$(curl -s --max-time 5 -X POST "$http/flv/record/start/live/rs")"
[ "$rec" = '{"status":"started","stream":"live/rs"}' ] || fail "the FLV recording did not start: $rec"

# An HLS recording of a stream whose publisher sends no frame.
timeout 20 "$PY" - "$E2E_DIR" "$RTMP_PORT" <<'PYEOF' &
import sys, time
sys.path.insert(0, sys.argv[1])
import rtmp_peer
c = rtmp_peer.Conn("127.0.0.1", int(sys.argv[2]))
rtmp_peer.connect(c, "live")
c.command("publish", 5, rtmp_peer.amf_str("empty"), rtmp_peer.amf_str("live"), msid=1, csid=8)
time.sleep(6)
PYEOF
empty_pub=$!
track "$empty_pub"
started=""
for ((i = 0; i < 40; i++)); do
  started="$(curl -s --max-time 5 -X POST "$http/hls/record/start/live/empty")"
  [ "$started" = '{"status":"started","stream":"live/empty"}' ] && break
  sleep 0.1
done
[ "$started" = '{"status":"started","stream":"live/empty"}' ] || fail "the empty recording did not start: $started"
sleep 1
curl -s --max-time 5 -X POST "$http/hls/record/stop/live/empty" >/dev/null
wait_for_log "$E2E_TMP/server.log" "Stopped recording: live/empty" 10 || fail "the empty recording did not stop"
left="$(ls -A "$E2E_TMP/recordings/live/empty" 2>/dev/null || true)"
[ -z "$left" ] || fail "the empty recording left $left"
records="$(curl -s --max-time 5 "$http/hls/record/records")"
"$PY" -c 'import json,sys; d=json.loads(sys.argv[1]); assert not [r for r in d["records"] if r["stream"] == "live/empty"], d' \
  "$records" || fail "the empty recording is listed: $records"

wait "$PUB" 2>/dev/null || true
sleep 1.5
publish 320x240 12 baseline
wait_for_log "$E2E_TMP/server.log" "Publisher took over from old publisher stream_path=live/rs" 10 ||
  fail "the second publisher did not take over"
# The playlist (5 segments of 1 s) holds the discontinuity for a few seconds after the change.
for ((i = 0; i < 40; i++)); do
  curl -s --max-time 5 "$http/hls/live/rs/index.m3u8" >"$E2E_TMP/index.m3u8" || true
  sed -n '/^#EXT-X-DISCONTINUITY$/,$p' "$E2E_TMP/index.m3u8" | grep -q '\.ts$' && break
  sleep 0.25
done
grep -q '^#EXT-X-DISCONTINUITY$' "$E2E_TMP/index.m3u8" || fail "no discontinuity in the playlist: $(cat "$E2E_TMP/index.m3u8")"
last="$(grep '\.ts$' "$E2E_TMP/index.m3u8" | tail -1)"
hls_size="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$http/hls/live/rs/$last" | grep -m1 .)"
[ "$hls_size" = "320,240" ] || fail "the newest HLS segment $last reads $hls_size"
echo "HLS: $(grep -c '^#EXT-X-DISCONTINUITY$' "$E2E_TMP/index.m3u8") discontinuity, $last reads 320x240"

# Then the profile alone changes (Baseline to High at 320x240).
wait "$PUB" 2>/dev/null || true
sleep 1.5
publish 320x240 6 high
wait "$PUB" 2>/dev/null || true
[ "$(grep -c 'Publisher took over from old publisher stream_path=live/rs' "$E2E_TMP/server.log")" = 2 ] ||
  fail "the third publisher did not take over"
sleep 1.5
curl -s -o /dev/null --max-time 5 -X POST "$http/flv/record/stop/live/rs"
wait_for_log "$E2E_TMP/server.log" "Stopped recording for stream: live/rs" 10 || fail "the FLV recording did not stop"
for p in "$rtmp_player" "$http_player"; do kill -INT "$p" 2>/dev/null || true; done
for p in "$ws_player" "$rtmp_raw" "$http_raw"; do kill "$p" 2>/dev/null || true; done
for p in "$rtmp_player" "$http_player" "$ws_player" "$rtmp_raw" "$http_raw"; do wait "$p" 2>/dev/null || true; done
ffmpeg -nostdin -loglevel level+info -copyts -i "$E2E_TMP/ws.flv" -map 0:v -vf showinfo -fps_mode passthrough -f null - \
  >"$E2E_TMP/ws.log" 2>&1 || true

check() {  # name log
  "$PY" - "$1" "$2" <<'PYEOF'
import re, sys
name, text = sys.argv[1], open(sys.argv[2], errors="replace").read()
sizes, times = [], []
for m in re.finditer(r"Parsed_showinfo.*? pts_time:(\S+).*? s:(\d+x\d+)", text):
    times.append(float(m.group(1)))
    sizes.append(m.group(2))
errors = [l for l in text.splitlines() if re.search(r"\[(h264|flv|aac) @ .*\] \[(error|warning)\]", l)]
back = [(i, times[i - 1], times[i]) for i in range(1, len(times)) if times[i] <= times[i - 1]]
new = sizes.count("320x240")
print("%s: %d pictures at 640x360, %d at 320x240, %d decoder lines, %d times back" %
      (name, sizes.count("640x360"), new, len(errors), len(back)))
assert new >= 200, "%s: only %d pictures at 320x240" % (name, new)
assert not errors, "%s: %s" % (name, errors[:5])
assert not back, "%s: presentation times go back: %s" % (name, back[:5])
PYEOF
}
# The timestamps of each track as a kept player got them, sequence headers included: never back,
# and the headers of the two changes are stamped mid-stream (not 0).
check_raw() {  # name file (rtmp: the raw reader's lines; otherwise an FLV stream)
  "$PY" - "$1" "$2" <<'PYEOF'
import sys
name, path = sys.argv[1], sys.argv[2]
tags = []  # (type, timestamp, sequence header?)
if name == "RTMP":
    for line in open(path, errors="replace"):
        f = line.split()
        if len(f) >= 4 and f[0] == "msg" and f[1] in ("8", "9"):
            head = f[4] if len(f) > 4 else ""
            tags.append((int(f[1]), int(f[2]), head.startswith("1700") or head.startswith("af00")))
else:
    d = open(path, "rb").read()
    assert d[:3] == b"FLV", "%s: not an FLV stream" % name
    at = int.from_bytes(d[5:9], "big") + 4
    while at + 11 <= len(d):
        kind, size = d[at], int.from_bytes(d[at + 1:at + 4], "big")
        if at + 11 + size > len(d):
            break
        ts = int.from_bytes(d[at + 4:at + 7], "big") | d[at + 7] << 24
        body = d[at + 11:at + 13]
        if kind in (8, 9):
            tags.append((kind, ts, body in (b"\x17\x00", b"\xaf\x00")))
        at += 11 + size + 4
back, heads = [], []
for kind in (8, 9):
    times = [(t, h) for k, t, h in tags if k == kind]
    back += [(kind, times[i - 1][0], times[i][0]) for i in range(1, len(times)) if times[i][0] < times[i - 1][0]]
    heads += [t for t, h in times if h and kind == 9]
print("%s raw: %d tags, video sequence headers at %s, %d times back" % (name, len(tags), heads, len(back)))
assert len(tags) > 500, "%s: only %d tags" % (name, len(tags))
assert not back, "%s: timestamps go back: %s" % (name, back[:5])
later = heads[1:]
assert len(later) >= 2 and min(later) > 0, "%s: the changes' sequence headers are at %s" % (name, heads)
PYEOF
}
check_raw RTMP "$E2E_TMP/rtmp_raw.txt" || fail "raw RTMP reader"
check_raw HTTP-FLV "$E2E_TMP/http_raw.flv" || fail "raw HTTP-FLV reader"
check_raw WS-FLV "$E2E_TMP/ws.flv" || fail "WebSocket-FLV capture"
check RTMP "$E2E_TMP/rtmp.log" || fail "RTMP player"
check HTTP-FLV "$E2E_TMP/http.log" || fail "HTTP-FLV player"
check WS-FLV "$E2E_TMP/ws.log" || fail "WS-FLV player"
recorded="$(ls "$E2E_TMP"/recordings/live_rs_*.flv)" || fail "no FLV recording"
ffmpeg -nostdin -loglevel level+info -copyts -i "$recorded" -map 0:v -vf showinfo -fps_mode passthrough -f null - \
  >"$E2E_TMP/record.log" 2>&1 || true
check FLV-record "$E2E_TMP/record.log" || fail "FLV recording"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
