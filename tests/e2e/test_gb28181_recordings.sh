#!/usr/bin/env bash
# GB28181 recordings with sipp as the camera: a record query returns the two items the camera
# lists, a silent camera gives 504; playback sends s=Playback with the range and the returned
# SSRC, its media plays at the returned ".../playback" path, and pause, seek and speed arrive
# as INFO bodies of that call.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
gb_recorder 25

code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' "$@"; }
body() { cat "$E2E_TMP/body"; }

[ "$(code "$api/devices/$dev/records?channelId=$chan&startTime=2024-01-15T00:00:00&endTime=2024-01-16T00:00:00")" = 200 ] ||
  fail "record query: $(body)"
python3 - "$E2E_TMP/body" <<'PY' || fail "record items: $(body)"
import json, sys
items = json.load(open(sys.argv[1]))
assert len(items) == 2, items
assert [i["filePath"] for i in items] == ["/rec/a.mp4", "/rec/b.mp4"], items
assert items[1]["secrecy"] == 1 and items[0]["recordType"] == "time", items
PY
t0=$(date +%s)
[ "$(code "$api/devices/$dev/records?channelId=34020000001310000099")" = 504 ] || fail "silent camera: $(body)"
t1=$(date +%s)
[ $((t1 - t0)) -ge 9 ] || fail "timed out after $((t1 - t0)) s"

start='{"channelId":"'$chan'","startTime":"2024-01-15T08:00:00","endTime":"2024-01-15T08:30:00"}'
[ "$(code -X POST -d "$start" "$api/devices/$dev/playback/start")" = 200 ] || fail "playback start: $(body)"
read -r path ssrc session < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["streamPath"], d["ssrc"], d["sessionId"])' "$E2E_TMP/body")
[ "$path" = "gb28181/$dev/$chan/playback" ] || fail "stream path $path"
[ "$ssrc" = "01310000001" ] || fail "ssrc $ssrc"
head -c 40 "$E2E_TMP/body" | grep -q '^{"streamPath"' || fail "reply key order: $(body)"
wait_for_log "$E2E_TMP/server.log" "Session established: call_id=$session" 10 || fail "playback session not established"
# The camera plays the recording back to the port of the offer; it is published at the returned path.
port="$(python3 - "$E2E_TMP/sipp_msgs.log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
for msg in text.split("INVITE sip:")[1:]:
    if "s=Playback" in msg:
        print(re.search(r"m=video (\d+)", msg).group(1))
        break
PY
)"
[ -n "$port" ] || fail "no playback offer"
python3 "$peers/gb_ps_sender.py" --mode udp --port "$port" --vob "$E2E_TMP/v.ps" --ssrc "$((10#$ssrc))" --seconds 20 &
track $!
# The stream announces an audio track that never comes, so a probe takes its full analysis time.
probe=""
for _ in 1 2 3; do
  probe="$(timeout 10 ffprobe -v error -show_streams "http://127.0.0.1:$HTTP_PORT/flv/$path.flv" 2>/dev/null || true)"
  echo "$probe" | grep -q "codec_name=h264" && break
  sleep 0.5
done
echo "$probe" | grep -q "codec_name=h264" || fail "playback stream not playable at $path"

ctl() { code -X POST -d "{\"sessionId\":\"$session\"$2}" "$api/devices/$dev/playback/$1"; }
[ "$(ctl pause "")" = 200 ] || fail "pause: $(body)"
[ "$(ctl seek ',"time":30')" = 200 ] || fail "seek: $(body)"
[ "$(ctl speed ',"speed":2')" = 200 ] || fail "speed: $(body)"
[ "$(code -X POST -d '{"speed":2}' "$api/devices/$dev/playback/speed")" = 400 ] || fail "speed without session: $(body)"
[ "$(code -X POST -d "{\"sessionId\":\"$session\"}" "$api/devices/$dev/playback/stop")" = 200 ] || fail "stop: $(body)"
sleep 0.5

m="$E2E_TMP/sipp_msgs.log"
[ -f "$m" ] || fail "no sipp message log: $(cat "$E2E_TMP/sipp.out")"
grep -q "^s=Playback" "$m" || fail "no s=Playback"
grep -q "^t=1705305600 1705307400" "$m" || fail "t= line: $(grep '^t=' "$m")"
grep -q "^y=$ssrc" "$m" || fail "y= line: $(grep '^y=' "$m")"
[ "$(grep -c "CSeq: 20 INFO" "$m")" -ge 3 ] || fail "INFO requests"
grep -q "PAUSE RTSP/1.0" "$m" || fail "pause body"
grep -q "Range: npt=30-" "$m" || fail "seek body"
grep -q "Scale: 2.000000" "$m" || fail "speed body"
grep -q "^BYE sip:" "$m" || fail "no BYE"
stop_server TERM
