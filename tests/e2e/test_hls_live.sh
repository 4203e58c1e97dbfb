#!/usr/bin/env bash
# Live HLS of a stream published over RTMP: the playlist answers with the HLS content type and
# its headers, segments are their files byte for byte (also several on one connection), ffprobe
# sees H.264 and AAC, a copy of 8 s decodes without errors, the segment files are under
# ./hls/live/test/; bad paths answer 400 and never reach a file outside ./hls.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# Not published: no remuxer is made.
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/hls/live/none/index.m3u8")"
[ "$code" = 404 ] || fail "missing stream answered $code"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

head="$(curl -s -i --max-time 20 "$base/hls/live/test/index.m3u8" | tr -d '\r')"
echo "$head" | grep -q '^HTTP/1.1 200' || fail "playlist status: $head"
echo "$head" | grep -qi '^Content-Type: application/vnd.apple.mpegurl$' || fail "content type: $head"
echo "$head" | grep -qi '^Cache-Control: no-cache$' || fail "cache control: $head"
echo "$head" | grep -qi '^Access-Control-Allow-Origin: \*$' || fail "cors: $head"
echo "$head" | grep -q '^#EXT-X-TARGETDURATION:7$' || fail "target duration: $head"

# Two segments, then the players.
for ((i = 0; i < 200; i++)); do
  [ "$(curl -s --max-time 5 "$base/hls/live/test/index.m3u8" | grep -c '\.ts$')" -ge 2 ] && break
  sleep 0.1
done
[ "$(curl -s --max-time 5 "$base/hls/live/test/index.m3u8" | grep -c '\.ts$')" -ge 2 ] || fail "no two segments"

seg="$(curl -s -i --max-time 5 "$base/hls/live/test/0.ts" -o "$E2E_TMP/0.ts" -D - | tr -d '\r')"
echo "$seg" | grep -qi '^Content-Type: video/mp2t$' || fail "segment type: $seg"
echo "$seg" | grep -qi '^Cache-Control: max-age=3600$' || fail "segment cache: $seg"
echo "$seg" | grep -qi '^Access-Control-Allow-Origin: \*$' || fail "segment cors: $seg"
# What players get is the segment file itself, byte for byte, also when one connection carries
# several segments and the playlist between them.
curl -s --max-time 10 -o "$E2E_TMP/k0.ts" "$base/hls/live/test/0.ts" -o "$E2E_TMP/k.m3u8" "$base/hls/live/test/index.m3u8" \
  -o "$E2E_TMP/k1.ts" "$base/hls/live/test/1.ts" || fail "keep-alive fetch failed"
for i in 0 1; do
  cmp -s "$E2E_TMP/k$i.ts" "$E2E_TMP/hls/live/test/$i.ts" || fail "segment $i differs from its file"
done
grep -q '^0\.ts$' "$E2E_TMP/k.m3u8" || fail "playlist between segments: $(cat "$E2E_TMP/k.m3u8")"

out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact \
  "$base/hls/live/test/index.m3u8" 2>"$E2E_TMP/probe.err")" || fail "ffprobe failed: $(cat "$E2E_TMP/probe.err")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "video: $out"
echo "$out" | grep -q "codec_name=aac|sample_rate=44100" || fail "audio: $out"

timeout 30 ffmpeg -nostdin -v error -i "$base/hls/live/test/index.m3u8" -c copy -t 8 -y "$E2E_TMP/out.ts" \
  2>"$E2E_TMP/copy.err" || fail "copy failed: $(cat "$E2E_TMP/copy.err")"
[ ! -s "$E2E_TMP/copy.err" ] || fail "copy reported: $(head -5 "$E2E_TMP/copy.err")"
ffmpeg -nostdin -v error -i "$E2E_TMP/out.ts" -f null - 2>"$E2E_TMP/decode.err" || fail "decode failed"
[ ! -s "$E2E_TMP/decode.err" ] || fail "decode reported: $(head -5 "$E2E_TMP/decode.err")"
dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$E2E_TMP/out.ts")"
awk -v d="$dur" 'BEGIN { exit !(d >= 7) }' || fail "copy lasts $dur s"

ls "$E2E_TMP"/hls/live/test/*.ts >/dev/null 2>&1 || fail "no segment files under ./hls/live/test"
[ -f "$E2E_TMP/hls/live/test/index.m3u8" ] || fail "no index.m3u8 on disk"

# Bad paths.
[ "$(curl -s --max-time 5 "$base/hls/index.m3u8")" = "Invalid HLS path" ] || fail "no stream part accepted"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST "$base/hls/live/test/index.m3u8")"
[ "$code" = 405 ] || fail "POST answered $code"
echo "secret" >"$E2E_TMP/secret.ts"
mkdir -p "$E2E_TMP/outside"
# Everything outside ./hls, but the files this test writes while it asks.
outside_tree() { (cd "$E2E_TMP" && find . -path ./hls -prune -o ! -name bad.out ! -name 'test.db*' ! -name server.log -print | sort); }
before="$(outside_tree)"
for p in "/hls/../secret.ts" "/hls/live/../../secret.ts" "/hls/live/test/../../../outside/index.m3u8"; do
  code="$(curl -s --path-as-is -o "$E2E_TMP/bad.out" -w '%{http_code}' --max-time 5 "$base$p")"
  [ "$code" = 400 ] || [ "$code" = 404 ] || fail "$p answered $code"
  ! grep -q secret "$E2E_TMP/bad.out" || fail "$p read a file outside ./hls"
done
[ -z "$(ls -A "$E2E_TMP/outside")" ] || fail "a request made files outside ./hls"
[ "$(outside_tree)" = "$before" ] || fail "a request changed the tree outside ./hls: $(diff <(echo "$before") <(outside_tree) | head -5)"
echo ok
