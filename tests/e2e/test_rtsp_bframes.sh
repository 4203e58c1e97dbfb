#!/usr/bin/env bash
# B-frames through RTSP: an H.264 source with B-frames published with RTSP RECORD, and the same
# stream pulled back over RTSP by a pull proxy, reach RTMP and HTTP-FLV players with decoding
# times that rise packet by packet (and presentation times that differ from them).
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 60 -c:v libx264 -preset fast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/bf" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bf" 20 || fail "B-frame RTSP publish not playable: $(cat "$E2E_TMP/publish.log")"

reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"bf\",\"url\":\"rtsp://127.0.0.1:${RTSP_PORT}/live/bf\",\"stream_path\":\"live/bfpull\"}")"
echo "$reply" | grep -q '"id"' || fail "pull proxy add: $reply"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bfpull" 20 || fail "pulled B-frame stream not playable"

# check <url>: ~4 s of video packets; decoding times rise, some presentation times differ.
check() {
  local url="$1" out
  out="$(timeout 20 ffprobe -v error -select_streams v -read_intervals "%+4" -show_entries packet=pts,dts \
    -of csv=p=0 "$url" 2>"$E2E_TMP/probe.err")" || fail "ffprobe $url: $(cat "$E2E_TMP/probe.err")"
  grep -qi "out of order\|non monoton" "$E2E_TMP/probe.err" && fail "$url: $(head -3 "$E2E_TMP/probe.err")"
  echo "$out" | /usr/bin/python3 -c '
import sys
rows = [l.strip().split(",") for l in sys.stdin if l.strip()]
pts = [int(r[0]) for r in rows if r[0] not in ("", "N/A")]
dts = [int(r[1]) for r in rows if r[1] not in ("", "N/A")]
if len(dts) < 50: sys.exit("only %d packets" % len(dts))
bad = [i for i in range(1, len(dts)) if dts[i] <= dts[i - 1]]
if bad: sys.exit("decoding time falls or stands at packets %s: %s" % (bad[:5], dts[max(0, bad[0] - 3):bad[0] + 3]))
if sum(1 for p, d in zip(pts, dts) if p != d) < 10: sys.exit("no reordered pictures left")
if any(p < d for p, d in zip(pts, dts)): sys.exit("presentation before decoding")
' || fail "$url: decoding times wrong"
}
for path in bf bfpull; do
  check "rtmp://127.0.0.1:${RTMP_PORT}/live/$path"
  check "http://127.0.0.1:${HTTP_PORT}/flv/live/$path.flv"
done
timeout 15 ffmpeg -nostdin -v error -i "http://127.0.0.1:${HTTP_PORT}/flv/live/bf.flv" -t 3 -f null - 2>"$E2E_TMP/decode.err" ||
  fail "decode failed"
[ ! -s "$E2E_TMP/decode.err" ] || fail "decode errors: $(head -5 "$E2E_TMP/decode.err")"

stop_server
echo "PASS"
