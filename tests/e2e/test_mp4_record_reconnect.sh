#!/usr/bin/env bash
# An MP4 recording follows its stream across a publisher restart: ffmpeg publishes over RTMP, the
# recording starts, the publisher is killed and comes back 2 s later. The file(s) hold as much
# media time as was published (not wall-clock time), the row's duration is media time, and once
# the stream is gone for good the recording ends by itself and its status says so. A publisher
# that comes back with another picture size continues the recording in a second file, and so does
# one that brings sound to a recording begun without it.
source "$(dirname "$0")/lib.sh"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "SKIP: ffmpeg/ffprobe missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
# The stream waits 5 s for its publisher to come back before it closes.
section_config "$E2E_TMP/config.yaml" global "  publish:\n    wait_close_timeout: 5"
mp4_record_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/mp4/mp4"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/rc"

publish() {  # publish <seconds> [size] [path] [mute]
  local sound=(-f lavfi -i sine=sample_rate=48000) coded=(-c:a aac -ac 1)
  [ "${4:-}" = mute ] && sound=() && coded=()
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=${2:-320x240}:rate=25" "${sound[@]}" -t "$1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "${coded[@]}" -f flv "${3:-$rtmp}" >>"$E2E_TMP/publish.log" 2>&1 &
  PUB=$!
  track "$PUB"
}
publish 60
wait_for_stream "$rtmp" || fail "stream never became playable"
r="$(curl -s --max-time 5 -X POST "$base/start/live/rc")"
[ "$r" = '{"status":"started","stream":"live/rc"}' ] || fail "start: $r"
t0=$(date +%s.%N)
sleep 4
kill -KILL "$PUB"
t1=$(date +%s.%N)
sleep 2
publish 4
t2=$(date +%s.%N)
wait_exit "$PUB" 20
t3=$(date +%s.%N)
published=$(python3 -c "print(($t1-$t0)+($t3-$t2))")

# Gone for good: the recording ends by itself once the stream closes, and says so.
for _ in $(seq 1 200); do
  [ "$(curl -s "$base/status/live/rc")" = '{"recording":false,"stream":"live/rc"}' ] && break
  sleep 0.1
done
[ "$(curl -s "$base/status/live/rc")" = '{"recording":false,"stream":"live/rc"}' ] || fail "status still recording: $(curl -s "$base/status/live/rc")"
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/rc" 10 || fail "job did not stop"

total=0
for f in "$E2E_TMP"/rec/live_rc_*.mp4; do
  [ -f "$f" ] || fail "no recording file"
  d="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")"
  # The whole answer is read first: grep -q leaving at the first line ends ffprobe with SIGPIPE,
  # which pipefail reports as a file without video.
  codecs="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f")"
  grep -qx h264 <<<"$codecs" || fail "no video in $f: $codecs"
  [ -z "$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)" ] || fail "decoding $f reported errors"
  total=$(python3 -c "print($total+$d)")
done
echo "published ${published}s, recorded ${total}s"
# The recording starts at the keyframe before the start request (up to a second of GOP), and a
# loaded machine starts the second publisher late: 1.5 s either way, well under the 4 s a lost
# reconnect would cost.
python3 -c "import sys; sys.exit(0 if abs($total-$published) <= 1.5 else 1)" || fail "media time $total vs published $published"

if sqlite3 "$E2E_TMP/test.db" "select 1 from record_streams limit 0" >/dev/null 2>&1; then
  wait_for_log "$E2E_TMP/server.log" "Saved MP4 recording to database with id:" 10 || fail "no row saved"
  rows="$(sqlite3 "$E2E_TMP/test.db" "select sum(duration) from record_streams where stream_path='live/rc'")"
  python3 -c "import sys; sys.exit(0 if abs($rows-$published) <= 1.5 else 1)" || fail "row duration $rows vs published $published"
fi
# Other codec parameters after the restart: the first file ends, the second takes the new size.
rtmp2="rtmp://127.0.0.1:${RTMP_PORT}/live/size"
publish 60 320x240 "$rtmp2"
wait_for_stream "$rtmp2" || fail "second stream never became playable"
r="$(curl -s --max-time 5 -X POST "$base/start/live/size")"
[ "$r" = '{"status":"started","stream":"live/size"}' ] || fail "start: $r"
sleep 3
kill -KILL "$PUB"
sleep 1
publish 3 640x360 "$rtmp2"
wait_exit "$PUB" 20
for _ in $(seq 1 200); do
  [ "$(curl -s "$base/status/live/size")" = '{"recording":false,"stream":"live/size"}' ] && break
  sleep 0.1
done
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/size" 10 || fail "second job did not stop"
sizes=""
for f in $(ls -tr "$E2E_TMP"/rec/live_size_*.mp4); do  # oldest first
  sizes+="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$f") "
done
[ "$sizes" = "320,240 640,360 " ] || fail "files by picture size: '$sizes' ($(ls "$E2E_TMP"/rec))"

# A publisher without sound, then one with it: the file begun with video alone ends, and the next
# one holds the new publisher's sound beside its picture, from the keyframe before the sound.
rtmp3="rtmp://127.0.0.1:${RTMP_PORT}/live/snd"
publish 60 320x240 "$rtmp3" mute
wait_for_stream "$rtmp3" || fail "the silent stream never became playable"
r="$(curl -s --max-time 5 -X POST "$base/start/live/snd")"
[ "$r" = '{"status":"started","stream":"live/snd"}' ] || fail "start: $r"
sleep 3
kill -KILL "$PUB"
sleep 1
publish 4 320x240 "$rtmp3"
wait_exit "$PUB" 20
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/snd" 15 || fail "the third job did not stop"
tracks=""
for f in $(ls -tr "$E2E_TMP"/rec/live_snd_*.mp4); do  # oldest first
  tracks+="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f" | sort | tr '\n' ',') "
done
[ "$tracks" = "h264, aac,h264, " ] || fail "files by their tracks: '$tracks' ($(ls "$E2E_TMP"/rec))"
# The sounding file begins at the keyframe before the sound: none of the 4 s published with it is
# lost at the cut.
last="$(ls -tr "$E2E_TMP"/rec/live_snd_*.mp4 | tail -n 1)"
d="$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$last")"
python3 -c "import sys; sys.exit(0 if $d >= 3.6 else 1)" || fail "the file with sound holds ${d} s of the 4 s published"

stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
echo ok
