#!/usr/bin/env bash
# A video-only stream (an RTMP publisher without audio, an RTSP RECORD publisher with H.264 only)
# is described to RTMP and HTTP-FLV players as video only: ffprobe lists one video stream and
# does not wait for audio. A single-track FLV keeps ffprobe's demuxer in its whole analysis time
# (5 s by default) whatever a server sends, so the default probe is held to a bound that only an
# announced audio track would break (it would wait until the stream ends), and a probe with a
# 1 s analysis time shows that the stream's description arrives at once.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live"
http="http://127.0.0.1:${HTTP_PORT}/flv/live"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 50 -an -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -f flv "$rtmp/vrtmp" >"$E2E_TMP/pub_rtmp.log" 2>&1 &
track $!
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 50 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/vrtsp" \
  >"$E2E_TMP/pub_rtsp.log" 2>&1 &
track $!
wait_for_stream "$rtmp/vrtmp" || fail "RTMP video-only stream never became playable"
wait_for_stream "$rtmp/vrtsp" || fail "RTSP RECORD video-only stream never became playable"

flags() { curl -s --max-time 2 "$1" 2>/dev/null | head -c 5 | od -An -tx1 | awk '{print $5}'; }
[ "$(flags "$http/vrtsp.flv")" = "01" ] || fail "RTSP RECORD video-only FLV header flags: $(flags "$http/vrtsp.flv")"

# probe <name> <url> [ffprobe options]: the streams listed and the time taken, into $E2E_TMP/<name>.
probe() {
  local name="$1" url="$2" s e
  shift 2
  s=$(date +%s%N)
  timeout 20 ffprobe -v error "$@" -show_entries stream=codec_type -of csv=p=0 "$url" >"$E2E_TMP/$name.out" 2>&1 || true
  e=$(date +%s%N)
  echo $(((e - s) / 1000000)) >"$E2E_TMP/$name.ms"
}
pids=()
for p in vrtmp vrtsp; do
  probe "$p-rtmp" "$rtmp/$p" & pids+=($!)
  probe "$p-flv" "$http/$p.flv" & pids+=($!)
  probe "$p-rtmp-short" "$rtmp/$p" -analyzeduration 1000000 & pids+=($!)
  probe "$p-flv-short" "$http/$p.flv" -analyzeduration 1000000 & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for p in vrtmp vrtsp; do
  for kind in rtmp flv rtmp-short flv-short; do
    n="$p-$kind"
    [ "$(tr -d ' \n' <"$E2E_TMP/$n.out")" = "video" ] || fail "$n lists: $(cat "$E2E_TMP/$n.out")"
    ms="$(cat "$E2E_TMP/$n.ms")"
    echo "$n: $ms ms"
    case "$kind" in
      *-short) limit=4000 ;;
      *) limit=9000 ;;
    esac
    [ "$ms" -lt "$limit" ] || fail "$n took ${ms} ms (limit ${limit} ms)"
  done
done

stop_server
echo "PASS"
