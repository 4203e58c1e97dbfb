#!/usr/bin/env bash
# What real players see of HTTP-FLV and RTMP output: decoding times that never go backwards for
# a stream with B-frames, MP3 audio labelled as MP3, header flags that name only the tracks a
# stream has, the two tracks interleaved from the first packet with audio starting at the video
# start, and every frame up to the publisher's last one.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live"
http="http://127.0.0.1:${HTTP_PORT}/flv/live"

# x264 high profile with B-frames and MP3 audio, 25 fps, keyframe every 50 frames.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset veryfast -profile:v high -bf 2 -g 50 -pix_fmt yuv420p -c:a libmp3lame -b:a 64k \
  -f flv "$rtmp/bf" >"$E2E_TMP/pub_bf.log" 2>&1 &
track $!
# A short stream whose end a player sees: 200 frames, the last at 7.96 s.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -frames:v 200 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest \
  -f flv "$rtmp/end" >"$E2E_TMP/pub_end.log" 2>&1 &
track $!
# Audio only and video only.
ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 30 -c:a aac -b:a 64k \
  -f flv "$rtmp/aonly" >"$E2E_TMP/pub_a.log" 2>&1 &
track $!
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 30 -c:v libx264 -preset ultrafast -g 25 \
  -pix_fmt yuv420p -f flv "$rtmp/vonly" >"$E2E_TMP/pub_v.log" 2>&1 &
track $!
wait_for_stream "$rtmp/bf" || fail "B-frame stream never became playable"
wait_for_stream "$rtmp/end" || fail "short stream never became playable"

# A player joining now records the rest of the short stream over HTTP-FLV until it ends, with
# the stream's own timestamps (ffmpeg would otherwise start its copy at 0).
ffmpeg -nostdin -v error -i "$http/end.flv" -copyts -c copy -f flv "$E2E_TMP/rest.flv" >"$E2E_TMP/rec.log" 2>&1 &
rec_pid=$!
track "$rec_pid"

# 1. Decoding times never go backwards; B-frames keep their own presentation times.
timeout 20 ffprobe -v error -select_streams v -read_intervals "%+3" -show_entries packet=pts_time,dts_time \
  -of csv=p=0 "$http/bf.flv" >"$E2E_TMP/bf.csv" 2>"$E2E_TMP/bf.err" || fail "ffprobe: $(cat "$E2E_TMP/bf.err")"
python3 - "$E2E_TMP/bf.csv" <<'PY' || fail "HTTP-FLV decoding times: $(head -20 "$E2E_TMP/bf.csv")"
import sys
rows = [tuple(float(x) for x in l.strip().split(",")[:2]) for l in open(sys.argv[1]) if l.strip()]
assert len(rows) > 30, rows
dts = [d for _, d in rows]
assert all(b > a for a, b in zip(dts, dts[1:])), "dts not increasing"
assert any(p != d for p, d in rows), "no composition offsets"
PY
grep -q "non monotonically" "$E2E_TMP/bf.err" && fail "ffprobe warned: $(cat "$E2E_TMP/bf.err")"

# 2. MP3 audio reaches both protocols as MP3.
for url in "$rtmp/bf" "$http/bf.flv"; do
  out="$(timeout 15 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$url" 2>&1)" || fail "probe $url: $out"
  echo "$out" | grep -qx mp3 || fail "audio of $url is not mp3: $out"
  echo "$out" | grep -qx h264 || fail "video of $url missing: $out"
done

# 3. The FLV header names the tracks the stream has.
flags() { curl -s --max-time 2 "$1" 2>/dev/null | head -c 5 | od -An -tx1 | awk '{print $5}'; }
[ "$(flags "$http/aonly.flv")" = "04" ] || fail "audio-only flags: $(flags "$http/aonly.flv")"
[ "$(flags "$http/vonly.flv")" = "01" ] || fail "video-only flags: $(flags "$http/vonly.flv")"
[ "$(flags "$http/bf.flv")" = "05" ] || fail "audio+video flags: $(flags "$http/bf.flv")"

# 4. Joining players get both tracks interleaved from the start, audio starting where the video
# starts, on both protocols; a bounded-queue demuxer (GStreamer) prerolls.
for url in "$http/bf.flv" "$rtmp/bf"; do
  for i in 1 2 3; do
    timeout 15 ffprobe -v error -read_intervals "%+#60" -show_entries packet=codec_type,dts_time -of csv=p=0 "$url" \
      >"$E2E_TMP/join.csv" 2>/dev/null || fail "probe join $url"
    python3 - "$E2E_TMP/join.csv" <<'PY' || fail "join order on $url: $(head -30 "$E2E_TMP/join.csv" | tr '\n' ' ')"
import sys
rows = [l.strip().split(",") for l in open(sys.argv[1]) if l.strip()]
rows = [(k, float(t)) for k, t in rows if t != "N/A"]
first = {}
for k, t in rows:
    first.setdefault(k, t)
assert "audio" in first and "video" in first, first
assert abs(first["audio"] - first["video"]) <= 0.1, first
kinds = [k for k, _ in rows[:20]]
assert kinds.count("audio") >= 5 and kinds.count("video") >= 5, kinds
PY
    sleep 0.$((RANDOM % 9))
  done
done
timeout 15 gst-launch-1.0 -q souphttpsrc location="$http/bf.flv" num-buffers=60 ! flvdemux name=d \
  d.video ! queue ! fakesink d.audio ! queue ! fakesink >"$E2E_TMP/gst_preroll.log" 2>&1 \
  || fail "GStreamer did not preroll: $(tail -5 "$E2E_TMP/gst_preroll.log")"
timeout 15 gst-launch-1.0 -q rtmpsrc location="$rtmp/bf live=1" num-buffers=60 ! flvdemux name=d \
  d.video ! queue ! fakesink d.audio ! queue ! fakesink >"$E2E_TMP/gst_preroll_rtmp.log" 2>&1 \
  || fail "GStreamer did not preroll over RTMP: $(tail -5 "$E2E_TMP/gst_preroll_rtmp.log")"

# 5. The recording player got everything up to the publisher's last frame (7.96 s).
wait_exit "$rec_pid" 25
[ "$EXIT_STATUS" = 0 ] || fail "recording player ended with $EXIT_STATUS: $(cat "$E2E_TMP/rec.log")"
last="$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$E2E_TMP/rest.flv" | sort -n | tail -1)"
python3 -c "import sys; sys.exit(0 if float('$last') >= 7.9 else 1)" || fail "last video frame at $last s, not 7.96"
echo ok
