#!/usr/bin/env bash
# A GB28181 recording download whose program stream carries H.264 with AAC (stream map 0x1B/0x0F):
# the MP4 file holds both tracks (ffprobe shows h264 and aac, decoding is clean), and the download's
# media is never published under a playable path while it is being fetched.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
command -v ffprobe >/dev/null || { echo "SKIP: ffprobe missing"; exit 77; }
RTP_MIN=$((30000 + RANDOM % 20000))
gb_recorder 1 "  rtp_port_min: $RTP_MIN\n  rtp_port_max: $((RTP_MIN + 50))\n"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -g 25 -bf 0 -f h264 "$E2E_TMP/v.h264" ||
  fail "ffmpeg could not make the H.264 file"
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -ac 1 -c:a aac -f adts "$E2E_TMP/a.aac" ||
  fail "ffmpeg could not make the AAC file"

req='{"device_id":"'$dev'","channel_id":"'$chan'","start_time":"2024-01-15T08:00:00+08:00","end_time":"2024-01-15T08:00:05+08:00"}'
reply="$(curl -s -X POST -d "$req" "$api/devices/$dev/downloads")"
task="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["task_id"])' "$reply")" || fail "create: $reply"

offer=""
for _ in $(seq 1 50); do
  offer="$(python3 - "$E2E_TMP/sipp_msgs.log" <<'PY' 2>/dev/null || true
import re, sys
text = open(sys.argv[1], errors="replace").read()
for msg in text.split("INVITE sip:")[1:]:
    if "s=Download" in msg:
        print(re.search(r"m=video (\d+)", msg).group(1), re.search(r"y=(\d+)", msg).group(1))
        break
PY
)"
  [ -n "$offer" ] && break
  sleep 0.1
done
[ -n "$offer" ] || fail "no Download INVITE reached the camera"
read -r port ssrc <<<"$offer"
wait_for_log "$E2E_TMP/server.log" "Session established" 10 || fail "download session not established"
python3 "$peers/gb_ps_sender.py" --mode udp --port "$port" --h264 "$E2E_TMP/v.h264" --aac "$E2E_TMP/a.aac" \
  --ssrc "$((10#$ssrc))" --seconds 8 >"$E2E_TMP/sender.log" 2>&1 &
track $!

status=""
published=""
for _ in $(seq 1 200); do
  # While media flows, the stream list never shows the download.
  curl -s "http://127.0.0.1:${HTTP_PORT}/api/streams" | grep -q "download" && published=yes
  status="$(curl -s "$api/devices/$dev/downloads" | python3 -c 'import json,sys; t=json.load(sys.stdin); print(t[0]["status"] if t else "")')"
  [ "$status" = completed ] || [ "$status" = failed ] && break
  sleep 0.1
done
[ -z "$published" ] || fail "the download was published as a stream"
tasks="$(curl -s "$api/downloads")"
[ "$status" = completed ] || fail "download ended '$status': $tasks"
file="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[0]["filePath"])' "$tasks")"
[ -f "$file" ] || fail "no file: $tasks"
codecs="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$file" | sort | tr '\n' ' ')"
[ "$codecs" = "aac h264 " ] || fail "codecs: $codecs"
ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 "$file" | grep -qx "48000,1" ||
  fail "audio: $(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 "$file")"
dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")"
python3 -c "import sys; sys.exit(0 if 4.0 <= $dur <= 6.5 else 1)" || fail "duration $dur"
[ -z "$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)" ] || fail "decoding reported errors: $(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1 | head -3)"
grep -q "Created publisher for stream: gb28181/$dev/download" "$E2E_TMP/server.log" && fail "a publisher was made for the download"
stop_server TERM
echo "downloaded ${dur}s: $codecs"
echo ok
