#!/usr/bin/env bash
# Every recorded video frame plays: a 12 s recording of a 25 fps publish, in both layouts, stopped
# over HTTP, decodes as many frames (ffprobe -count_frames) as the file holds video samples, the
# last one included.
source "$(dirname "$0")/lib.sh"
need_command ffprobe ffmpeg

post() { curl -s --max-time 5 -X POST "http://127.0.0.1:${HTTP_PORT}/mp4/mp4/$1"; }
# <name> <fragment>
for c in "plain false" "fragmented true"; do
  read -r name fragment <<<"$c"
  write_config "$E2E_TMP/$name.yaml"
  cat >>"$E2E_TMP/$name.yaml" <<YAML
mp4:
  record_path: "${E2E_TMP}/rec-$name"
  fragment: $fragment
  fragment_duration: 1
YAML
  start_server "$E2E_TMP/$name.yaml"
  rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/test"
  ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 25 \
    -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1 -f flv "$rtmp" >"$E2E_TMP/pub-$name.log" 2>&1 &
  track $!
  wait_for_stream "$rtmp" || fail "$name: stream never became playable"
  [ "$(post start/live/test)" = '{"status":"started","stream":"live/test"}' ] || fail "$name: start"
  sleep 12
  [ "$(post stop/live/test)" = '{"status":"stopped","stream":"live/test"}' ] || fail "$name: stop"
  wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/test" 10 || fail "$name: job did not stop"
  file="$(ls "$E2E_TMP/rec-$name"/live_test_*.mp4 | head -n1)"
  # Samples: the video packets the file holds; frames: what a decoder gets out of the file.
  samples="$(ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 "$file" | grep -c .)"
  frames="$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$file")"
  echo "$name: $samples video samples, $frames frames decoded"
  [ "$samples" -ge 275 ] || fail "$name: only $samples video samples in a 12 s recording"
  [ "$frames" = "$samples" ] || fail "$name: $frames frames decode of $samples samples"
  if [ "$fragment" = false ]; then
    table="$(ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 "$file")"
    [ "$table" = "$frames" ] || fail "$name: the sample table says $table, $frames decode"
  fi
  stop_server
done
echo "PASS: mp4 every frame"
