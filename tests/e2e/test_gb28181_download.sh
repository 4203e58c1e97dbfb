#!/usr/bin/env bash
# A GB28181 recording download: the server invites the camera (sipp) with s=Download and the
# range, the camera's PS over RTP (from ffmpeg, sent by gb_ps_sender.py) is written into
# an MP4 file, and the task completes with a file of about the requested five seconds of H.264.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
RTP_MIN=$((30000 + RANDOM % 20000))
gb_recorder 10 "  rtp_port_min: $RTP_MIN\n  rtp_port_max: $((RTP_MIN + 50))\n"

req='{"device_id":"'$dev'","channel_id":"'$chan'","start_time":"2024-01-15T08:00:00+08:00","end_time":"2024-01-15T08:00:05+08:00"}'
reply="$(curl -s -X POST -d "$req" "$api/devices/$dev/downloads")"
task="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["task_id"])' "$reply")" || fail "create: $reply"

# The camera's answer names no media port of the server: the offer in the INVITE does.
offer=""
for _ in $(seq 1 50); do
  offer="$(python3 - "$E2E_TMP/sipp_msgs.log" <<'PY' 2>/dev/null || true
import re, sys
text = open(sys.argv[1], errors="replace").read()
for msg in text.split("INVITE sip:")[1:]:
    if "s=Download" in msg:
        port = re.search(r"m=video (\d+)", msg).group(1)
        ssrc = re.search(r"y=(\d+)", msg).group(1)
        t = re.search(r"t=(\d+) (\d+)", msg)
        print(port, ssrc, t.group(1), t.group(2))
        break
PY
)"
  [ -n "$offer" ] && break
  sleep 0.1
done
[ -n "$offer" ] || fail "no Download INVITE reached the camera"
read -r port ssrc t_start t_end <<<"$offer"
[ "$t_start $t_end" = "1705276800 1705276805" ] || fail "t= $t_start $t_end"
wait_for_log "$E2E_TMP/server.log" "Session established" 10 || fail "download session not established"
python3 "$peers/gb_ps_sender.py" --mode udp --port "$port" --vob "$E2E_TMP/v.ps" --ssrc "$((10#$ssrc))" --seconds 8 &
track $!

status=""
for _ in $(seq 1 200); do
  status="$(curl -s "$api/devices/$dev/downloads" | python3 -c 'import json,sys; t=json.load(sys.stdin); print(t[0]["status"] if t else "")')"
  [ "$status" = completed ] || [ "$status" = failed ] && break
  sleep 0.1
done
tasks="$(curl -s "$api/downloads")"
[ "$status" = completed ] || fail "download ended '$status': $tasks"
file="$(python3 -c 'import json,sys; t=json.loads(sys.argv[1])[0]; print(t["filePath"]); assert t["progress"]==100 and t["fileSize"]>1000, t' "$tasks")" ||
  fail "task: $tasks"
[ "$(python3 -c 'import json,sys,os; t=json.loads(sys.argv[1])[0]; print(t["fileSize"] == os.path.getsize(t["filePath"]))' "$tasks")" = True ] ||
  fail "fileSize is not the file's size: $tasks"
case "$file" in "$E2E_TMP/downloads/${dev}_${chan}_20240115080000_20240115080005.mp4") ;; *) fail "file $file" ;; esac
probe="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height:format=duration -of csv=p=0 "$file" | tr '\n' ' ')"
echo "$probe" | grep -q "h264,640,360" || fail "probe: $probe"
dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")"
python3 -c "import sys; sys.exit(0 if 4.0 <= $dur <= 6.5 else 1)" || fail "duration $dur"
grep -q "^BYE sip:" "$E2E_TMP/sipp_msgs.log" || fail "the download did not end with a BYE"
stop_server TERM
echo "downloaded ${dur}s: $probe"
