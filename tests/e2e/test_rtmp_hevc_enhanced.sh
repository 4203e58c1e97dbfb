#!/usr/bin/env bash
# H.265 published over enhanced RTMP (an "hvc1" sequence start and coded frames, sent by the
# scripted RTMP peer with libx265-encoded frames): RTMP and HTTP-FLV players each see exactly one
# sequence header, carrying the publisher's decoder configuration record behind a single
# 5-byte prefix, in the same form as the frames that follow.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
peer="$(dirname "$0")/rtmp_peer.py"

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -t 6 -c:v libx265 \
  -x265-params "keyint=25:bframes=0:log-level=error" -f hevc "$E2E_TMP/in.hevc" || fail "libx265 encode failed"

python3 "$peer" publish-hevc 127.0.0.1 "$RTMP_PORT" live h265 "$E2E_TMP/in.hevc" 25 >"$E2E_TMP/pub.txt" 2>&1 &
pub=$!
track "$pub"
for ((i = 0; i < 50; i++)); do grep -q '^record' "$E2E_TMP/pub.txt" && break; sleep 0.1; done
record="$(awk '/^record/ {print $2}' "$E2E_TMP/pub.txt")"
[ -n "$record" ] || fail "publisher did not start: $(cat "$E2E_TMP/pub.txt")"
sleep 1

python3 "$peer" play 127.0.0.1 "$RTMP_PORT" live h265 2 >"$E2E_TMP/rtmp.txt" 2>&1 || fail "RTMP player failed"
curl -s --max-time 2 "http://127.0.0.1:${HTTP_PORT}/flv/live/h265.flv" -o "$E2E_TMP/out.flv" || true

python3 - "$record" "$E2E_TMP/rtmp.txt" "$E2E_TMP/out.flv" <<'PY' || fail "sequence headers wrong (see above)"
import sys
record, rtmp_log, flv_path = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3]

# RTMP: video messages, first 32 bytes each.
video = [bytes.fromhex(l.split()[4]) for l in open(rtmp_log) if l.startswith("msg 9 ")]
assert video, "no RTMP video"
seq = [v for v in video if len(v) > 1 and v[1] == 0]
assert len(seq) == 1, ("RTMP sequence headers", len(seq))
want = (b"\x1c\x00\x00\x00\x00" + record)[:32]
assert seq[0] == want, ("RTMP sequence header", seq[0].hex(), want.hex())
frames = [v for v in video if v[1] == 1]
assert frames and all(v[0] in (0x1C, 0x2C) for v in frames), "RTMP frames not in the header's form"

# HTTP-FLV: tag bodies of the video tags.
data = open(flv_path, "rb").read()
assert data[:3] == b"FLV", "no FLV"
pos, bodies = 13, []
while pos + 11 <= len(data):
    size = int.from_bytes(data[pos + 1:pos + 4], "big")
    if pos + 11 + size > len(data):
        break
    if data[pos] == 9:
        bodies.append(data[pos + 11:pos + 11 + size])
    pos += 11 + size + 4
assert bodies, "no HTTP-FLV video"
seq = [b for b in bodies if b[0] & 0x80 and b[0] & 0x0F == 0]
assert len(seq) == 1, ("HTTP-FLV sequence headers", len(seq))
assert seq[0] == b"\x90hvc1" + record, ("HTTP-FLV sequence header", seq[0][:40].hex())
frames = [b for b in bodies if b[0] & 0x0F == 1]
assert frames and all(b[1:5] == b"hvc1" for b in frames), "HTTP-FLV frames not in the header's form"
print("rtmp frames", len([v for v in video if v[1] == 1]), "flv frames", len(frames))
PY

wait_exit "$pub" 20
grep -q "^end fin" "$E2E_TMP/pub.txt" || fail "publisher end: $(tail -2 "$E2E_TMP/pub.txt")"
echo ok
