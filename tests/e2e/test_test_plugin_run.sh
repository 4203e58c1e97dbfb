#!/usr/bin/env bash
# The test plugin running real cases with FFmpeg against the server itself (RTMP push, snapshot, FLV and HLS reads, WHEP offer,
# RTSP and SRT pushes, MP4, MPEG-TS and HLS recordings, Annex-B read), followed on /test/sse/cases; then a pull stress test through the
# RTMP puller factory, shrunk to zero and stopped. Every address is on loopback.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg
need_command ffprobe ffprobe

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 8 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k "$E2E_TMP/test.mp4" \
  || fail "cannot make test.mp4"
ffmpeg -nostdin -v error -i "$E2E_TMP/test.mp4" -c copy -f flv "$E2E_TMP/test.flv" || fail "cannot make test.flv"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
test:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${HTTP_PORT}"
  cases:
    rtmp2rtmp:
      description: push over RTMP, subscribe inside
      tasks:
        - action: push
          format: rtmp
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: snapshot
          format: rtmp
          delay: 2s
    recordmp4:
      description: push over RTMP, record MP4
      tasks:
        - action: push
          format: rtmp
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: write
          format: mp4
          serveraddr: "127.0.0.1:${RTMP_PORT}"
          delay: 2s
          duration: 5
    annexb:
      description: push over RTMP, read the Annex-B endpoint
      tasks:
        - action: push
          format: rtmp
          streampath: test/annexb
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: read
          format: annexb
          input: annexb
          serveraddr: 127.0.0.1
          delay: 3s
    webrtc:
      description: push over RTMP, offer to play it over WHEP
      tasks:
        - action: push
          format: rtmp
          streampath: test/webrtc
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: read
          format: webrtc
          input: webrtc
          serveraddr: 127.0.0.1
          delay: 3s
    readflv:
      description: read an FLV file into the server
      tasks:
        - action: read
          format: flv
          input: test.flv
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: snapshot
          delay: 2s
    readhls:
      description: read an HLS playlist of this server into a new stream
      tasks:
        - action: read
          format: hls
          input: "http://127.0.0.1:${HTTP_PORT}/hls/live/source/index.m3u8"
          streampath: test/readhls
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: snapshot
          streampath: test/readhls
          delay: 4s
    rtsp2rtmp:
      description: push over RTSP, subscribe inside
      tasks:
        - action: push
          format: rtsp
          serveraddr: "127.0.0.1:${RTSP_PORT}"
        - action: snapshot
          delay: 3s
    srt2rtmp:
      description: push over SRT, subscribe inside
      tasks:
        - action: push
          format: srt
          serveraddr: "127.0.0.1:${SRT_PORT}"
        - action: snapshot
          delay: 3s
    muxps:
      description: record the stream as MPEG-TS
      tasks:
        - action: push
          format: rtmp
          streampath: test/muxps
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: write
          format: ps
          streampath: test/muxps
          serveraddr: "127.0.0.1:${RTMP_PORT}"
          delay: 2s
          duration: 3
        - action: snapshot
          streampath: test/muxps
    recordhls:
      description: record the stream as HLS
      tasks:
        - action: push
          format: rtmp
          serveraddr: "127.0.0.1:${RTMP_PORT}"
        - action: write
          format: hls
          serveraddr: "127.0.0.1:${RTMP_PORT}"
          delay: 2s
          duration: 3
    missing:
      description: reads a stream nobody publishes
      tasks:
        - action: snapshot
          streampath: test/nobody
          duration: 2
YAML
start_server "$cfg"
H="http://127.0.0.1:${HTTP_PORT}"
# The source of the HLS read and of the pull stress test.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/source" 50
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/source" 15 || fail "source not published"
for ((i = 0; i < 15; i++)); do
  curl -sf "$H/hls/live/source/index.m3u8" | grep -q '#EXTINF' && break
  sleep 1
done

# Acting routes take the guard: a foreign page may not start cases.
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://elsewhere.example' \
  -d '{"names":["rtmp2rtmp"]}' "$H/test/api/cases/execute")"
[ "$code" = 403 ] || fail "cross-origin execute answered $code"

curl -s -N --max-time 15 -H 'Accept: text/event-stream' "$H/test/sse/cases?status=running" >"$E2E_TMP/sse.txt" &
SSE_PID=$!
track "$SSE_PID"
sleep 1
reply="$(curl -s -X POST -d '{"names":["rtmp2rtmp","recordmp4","annexb","webrtc","readflv","readhls","rtsp2rtmp","srt2rtmp","muxps","recordhls","missing"]}' "$H/test/api/cases/execute")"
grep -q '"message":"Test cases started"' <<<"$reply" || fail "execute: $reply"

done_ok=""
for ((i = 0; i < 25; i++)); do
  ok="$(curl -s "$H/test/cases?status=success")"
  bad="$(curl -s "$H/test/cases?status=failed")"
  if grep -q '"name":"rtmp2rtmp"' <<<"$ok" && grep -q '"name":"recordmp4"' <<<"$ok" \
     && grep -q '"name":"annexb"' <<<"$ok" && grep -q '"name":"webrtc"' <<<"$ok" \
     && grep -q '"name":"readflv"' <<<"$ok" && grep -q '"name":"readhls"' <<<"$ok" \
     && grep -q '"name":"rtsp2rtmp"' <<<"$ok" && grep -q '"name":"srt2rtmp"' <<<"$ok" \
     && grep -q '"name":"muxps"' <<<"$ok" && grep -q '"name":"recordhls"' <<<"$ok" && grep -q '"name":"missing"' <<<"$bad"; then done_ok=1; break; fi
  sleep 1
done
[ -n "$done_ok" ] || fail "cases did not end as expected: success=$ok failed=$bad"
# A snapshot of a stream nobody publishes fails, it does not pass on nothing.
grep -q 'snapshot' <<<"$bad" || fail "failed case without its reason: $bad"

wait "$SSE_PID" 2>/dev/null || true
grep -q '"name":"rtmp2rtmp"' "$E2E_TMP/sse.txt" || fail "event stream sent no listing with the running case: $(head -c 600 "$E2E_TMP/sse.txt")"

# The recording holds H.264 for about its duration.
rec="$E2E_TMP/test_record/test_recordmp4.mp4"
[ -s "$rec" ] || fail "no recording at $rec"
probe="$(ffprobe -v error -show_entries stream=codec_name:format=duration -of default=nw=1 "$rec")"
grep -q 'codec_name=h264' <<<"$probe" || fail "recording has no h264: $probe"
dur="$(awk -F= '/^duration=/{print int($2)}' <<<"$probe")"
[ "${dur:-0}" -ge 3 ] || fail "recording too short: $probe"
for f in test_record/test_muxps.ts test_record/test_recordhls_hls/output.m3u8; do
  [ -s "$E2E_TMP/$f" ] || fail "nothing recorded in $f"
done

# The clean-up leaves no FFmpeg child (running or unreaped) of the server.
sleep 1
kids="$(ps -o pid=,stat=,args= --ppid "$SERVER_PID" || true)"
[ -z "$kids" ] || fail "children left behind: $kids"
jobs="$(curl -s "$H/test/")"
grep -q '"count":0' <<<"$jobs" || fail "jobs left: $jobs"

# Pull stress test: three pullers of one source publish stress/0..2.
reply="$(curl -s -X POST -d "{\"remoteURL\":\"rtmp://127.0.0.1:${RTMP_PORT}/live/source\"}" "$H/test/api/stress/pull/rtmp/3")"
grep -q '"pullCount":3' <<<"$reply" || fail "stress pull: $reply"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/stress/0" 10 || fail "stress/0 not playable"
reply="$(curl -s -X POST "$H/test/api/stress/pull/rtmp/1001")"
grep -q '"Invalid pull count"' <<<"$reply" || fail "count above the bound: $reply"
reply="$(curl -s -X POST "$H/test/api/stress/pull/rtmp/0")"
grep -q '"pullCount":0' <<<"$reply" || fail "shrink to 0: $reply"
curl -s -X POST "$H/test/api/stress/stop/pull" | grep -q '"message":"success"' || fail "stress stop"
count="$(curl -s "$H/test/api/stress/count")"
grep -q '"pullCount":0' <<<"$count" || fail "counts after stop: $count"
sleep 2
probe="$(timeout 5 ffprobe -v quiet -show_entries stream=codec_name -of csv "rtmp://127.0.0.1:${RTMP_PORT}/stress/0" 2>/dev/null || true)"
if grep -q h264 <<<"$probe"; then
  fail "stress/0 still published after the stop"
fi
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
echo "PASS"
