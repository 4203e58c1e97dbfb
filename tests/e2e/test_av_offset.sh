#!/usr/bin/env bash
# One time line per stream: ffmpeg publishes over RTMP with the video 1.5 s after the audio
# (-itsoffset 1.5 on the video input); players over RTMP, HTTP-FLV, RTSP, SRT and HLS that join before
# the media flows see the first video packet 1.5 s after the first audio packet, as a file written
# by the same ffmpeg command has it (+- 50 ms); an SRT player, which starts at a key frame, gets
# both tracks from that moment. An MP3 publish without an offset keeps its own
# small offset over RTMP and HTTP-FLV (+- 30 ms), the protocols that carry MP3.
source "$(dirname "$0")/lib.sh"
command -v ffprobe >/dev/null || { echo "SKIP: ffprobe not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live"
http="http://127.0.0.1:${HTTP_PORT}"

probe() {  # probe <out.csv> <url> [ffprobe options...]
  local out="$1" url="$2"; shift 2
  timeout 25 ffprobe -v error "$@" -read_intervals "%+4" -show_entries packet=codec_type,pts_time,dts_time \
    -of csv=p=0 "$url" >"$out" 2>"$out.err" || true
}

# The first video packet's time minus the first audio packet's. Leading video packets without a
# time (an RTP depacketiser's first picture) count one frame interval each.
offset() {
  python3 - "$1" <<'PY'
import csv, sys
audio, video, untimed = None, [], 0
for row in csv.reader(open(sys.argv[1])):
    if len(row) < 2:
        continue
    kind = row[0]
    t = row[1] if row[1] not in ("", "N/A") else (row[2] if len(row) > 2 else "N/A")
    if kind == "audio" and audio is None and t not in ("", "N/A"):
        audio = float(t)
    if kind == "video" and len(video) < 2:
        if t in ("", "N/A"):
            untimed += 0 if video else 1
        else:
            video.append(float(t))
if audio is None or len(video) < 2:
    print("missing")
else:
    print("%.3f" % (video[0] - untimed * (video[1] - video[0]) - audio))
PY
}

# publish_args <offset> <audio codec>: the ffmpeg arguments before the output.
publish_args() {
  echo -f lavfi -i "sine=frequency=440:sample_rate=44100" -itsoffset "$1" -f lavfi -i "testsrc2=size=640x360:rate=25" \
    -map 1:v -map 0:a -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -pix_fmt yuv420p -c:a "$2" -b:a 64k
}

# run_case <name> <offset> <audio codec> <tolerance ms> <protocols...>
run_case() {
  local name="$1" off="$2" acodec="$3" tol="$4"; shift 4
  local protos="$*" ref got p i code pids=()
  # What ffmpeg itself writes for the same input.
  # shellcheck disable=SC2046
  ffmpeg -nostdin -v error -y $(publish_args "$off" "$acodec") -t 4 -f flv "$E2E_TMP/$name-ref.flv" \
    || fail "$name: reference file"
  timeout 15 ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time -of csv=p=0 "$E2E_TMP/$name-ref.flv" \
    >"$E2E_TMP/$name-ref.csv"
  ref="$(offset "$E2E_TMP/$name-ref.csv")"
  # The RTMP player asks first and waits for the stream; the others join as soon as it exists,
  # before the first picture.
  probe "$E2E_TMP/$name-rtmp.csv" "$rtmp/$name" &
  pids+=($!)
  sleep 1
  # shellcheck disable=SC2046
  ffmpeg -nostdin -v error -re $(publish_args "$off" "$acodec") -t 10 -f flv "$rtmp/$name" >"$E2E_TMP/$name-pub.log" 2>&1 &
  track $!
  for ((i = 0; i < 100; i++)); do
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 0.2 "$http/flv/live/$name.flv" || true)"
    [ "$code" = 200 ] && break
    sleep 0.05
  done
  [ "$code" = 200 ] || fail "$name: stream never appeared"
  for p in $protos; do
    case "$p" in
      flv) probe "$E2E_TMP/$name-flv.csv" "$http/flv/live/$name.flv" & ;;
      rtsp) probe "$E2E_TMP/$name-rtsp.csv" "rtsp://127.0.0.1:${RTSP_PORT}/live/$name" -rtsp_transport tcp & ;;
      srt) probe "$E2E_TMP/$name-srt.csv" "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/$name" & ;;
      hls) (curl -s -o /dev/null --max-time 2 "$http/hls/live/$name/index.m3u8" || true) & ;;
    esac
    pids+=($!)
  done
  sleep 9
  case " $protos " in *" hls "*) probe "$E2E_TMP/$name-hls.csv" "$http/hls/live/$name/index.m3u8" ;; esac
  wait "${pids[@]}"
  for p in rtmp $protos; do
    got="$(offset "$E2E_TMP/$name-$p.csv")"
    [ "$got" != missing ] || fail "$name over $p: no packets of both tracks: $(head -c 300 "$E2E_TMP/$name-$p.csv.err")"
    want="$ref"
    # An SRT player starts at a key frame, the sound with it: the first packets of both tracks
    # are then of the same moment (a time line per track would put the sound 1.5 s late).
    [ "$p" = srt ] && want=0
    python3 -c "import sys; sys.exit(0 if abs($got - $want) * 1000 <= $tol else 1)" \
      || fail "$name over $p: video $got s after audio, want $want s (the publisher's file has $ref s)"
    echo "$name over $p: video $got s after audio (want $want s)"
  done
}

run_case late 1.5 aac 50 flv rtsp srt hls
python3 -c "import sys; sys.exit(0 if $(offset "$E2E_TMP/late-ref.csv") > 1.4 else 1)" || fail "reference has no offset"
run_case mp3 0 libmp3lame 30 flv
echo ok
