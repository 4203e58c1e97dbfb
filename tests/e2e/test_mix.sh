#!/usr/bin/env bash
# Mixing with the real FFmpeg: a job launched over /mix/api publishes a 1920x1080 H.264 + AAC
# stream back into the server, get shows its layout, close kills and reaps the process; refused
# inputs create no process; a fake FFmpeg first on PATH shows the argument list, that a second
# launch on the same destination ends the first process, and that shutdown leaves none behind.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
mix:
  enable: true
  max_streams: 4
  output_width: 1920
  output_height: 1080
  fps: 30
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/mix/api"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 20 || fail "test stream not playable"
ffmpeg_children() { ps --ppid "$SERVER_PID" -o stat=,comm= | grep -c ffmpeg || true; }

launch='{"dst_stream_path":"live/mix","inputs":[{"stream_url":"live/test","x":0,"y":0,"width":640,"height":360,"z_index":0}]}'
body="$(curl -s -X POST -d "$launch" "$base/launch")"
[ "$body" = '{"code":0,"data":null,"message":"success"}' ] || fail "launch: $body"
ok=0
for i in $(seq 1 10); do
  probe="$(timeout 8 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 \
    "rtmp://127.0.0.1:${RTMP_PORT}/live/mix" 2>/dev/null | sort | tr '\n' ' ' || true)"
  if [ "$probe" = "aac h264,1920,1080 " ]; then ok=1; break; fi
  sleep 1
done
[ "$ok" = 1 ] || fail "mixed stream: '$probe'"
python3 - "$(curl -s "$base/get?dst_stream_path=live/mix")" "$RTMP_PORT" <<'PY' || fail "get reply"
import json, sys
d = json.loads(sys.argv[1])["data"]
assert d["layout"] == {"canvas_height": 1080, "canvas_width": 1920, "type": "CUSTOM"}, d
assert d["fps"] == 30 and d["dst_stream_path"] == "live/mix", d
assert d["inputs"][0]["stream_url"] == f"rtmp://127.0.0.1:{sys.argv[2]}/live/test", d
assert d["inputs"][0]["audio_enabled"] is True, d
PY
list="$(curl -s "$base/list")"
echo "$list" | grep -q '"dst_stream_path":"live/mix"' || fail "list: $list"
[ "$(ffmpeg_children)" = 1 ] || fail "expected one ffmpeg child"

body="$(curl -s -w ' %{http_code}' -X POST "$base/close?dst_stream_path=live/mix")"
[ "$body" = 'Missing body 400' ] || fail "empty close: $body"
body="$(curl -s -w ' %{http_code}' -X PUT "$base/launch")"
[ "$body" = 'Not found 404' ] || fail "PUT: $body"
body="$(curl -s -X POST -d '{"dst_stream_path":"live/mix"}' "$base/close")"
[ "$body" = '{"code":0,"data":null,"message":"success"}' ] || fail "close: $body"
left="$(ps --ppid "$SERVER_PID" -o stat=,comm= | grep ffmpeg || true)"
[ -z "$left" ] || fail "ffmpeg left after close: $left"
[ "$(curl -s "$base/list")" = '{"code":0,"data":[],"message":"success"}' ] || fail "list after close"

# Refused sources and destinations: 400 before any job or process.
for bad in 'file:///etc/passwd' 'concat:/etc/passwd|/etc/hosts' '../x' '-y'; do
  b="{\"dst_stream_path\":\"live/x\",\"inputs\":[{\"stream_url\":\"$bad\",\"x\":0,\"y\":0,\"width\":1,\"height\":1,\"z_index\":0}]}"
  body="$(curl -s -w ' %{http_code}' -X POST -d "$b" "$base/launch")"
  [ "$body" = 'Input not allowed 400' ] || fail "input $bad: $body"
done
body="$(curl -s -w ' %{http_code}' -X POST -d '{"dst_stream_path":"file:/tmp/x.flv","inputs":[]}' "$base/launch")"
[ "$body" = 'Target not allowed 400' ] || fail "target: $body"
[ "$(curl -s "$base/list")" = '{"code":0,"data":[],"message":"success"}' ] || fail "refused launch left a job"
[ "$(ffmpeg_children)" = 0 ] || fail "refused launch started ffmpeg"
# The acting routes take the guard: a page of another origin may not launch or close.
for route in launch update close; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://evil.example' -d "$launch" "$base/$route")"
  [ "$code" = 403 ] || fail "foreign Origin on $route: $code"
done
[ "$(ffmpeg_children)" = 0 ] || fail "a refused request started ffmpeg"
stop_server

# A fake FFmpeg first on PATH.
mkdir -p "$E2E_TMP/bin"
cat >"$E2E_TMP/bin/ffmpeg" <<SH
#!/bin/sh
printf '%s\n' "\$@" > "$E2E_TMP/argv.\$\$"
exec sleep 120
SH
chmod +x "$E2E_TMP/bin/ffmpeg"
write_config "$cfg"
cat >>"$cfg" <<YAML
mix:
  enable: true
  max_streams: 4
  output_width: 1920
  output_height: 1080
  fps: 30
YAML
PATH="$E2E_TMP/bin:$PATH" start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/mix/api"
two='{"dst_stream_path":"live/pip","layout":{"canvas_width":1280,"canvas_height":720},"fps":0,"inputs":[
 {"stream_url":"live/a","x":0,"y":0,"width":1280,"height":720,"z_index":0},
 {"stream_url":"rtsp://cam:secret@127.0.0.1:1/ch1","x":960,"y":0,"width":640,"height":360,"z_index":1,
  "crop_enabled":true,"crop_width":320,"crop_height":180,"audio_enabled":false}]}'
body="$(curl -s -X POST -d "$two" "$base/launch")"
[ "$body" = '{"code":0,"data":null,"message":"success"}' ] || fail "fake launch: $body"
sleep 0.5
first="$(ps --ppid "$SERVER_PID" -o pid=,comm= | awk '$2=="sleep"||$2=="ffmpeg"{print $1}')"
[ -n "$first" ] || fail "no fake ffmpeg running"
python3 - "$E2E_TMP/argv.$first" "$RTMP_PORT" <<'PY' || fail "argv: $(cat "$E2E_TMP/argv.$first")"
import sys
a = open(sys.argv[1]).read().split("\n")[:-1]
p = sys.argv[2]
graph = ("[0:v]scale=1280:720[in0];[1:v]scale=640:360,crop=320:180:0:0[in1];"
         "color=size=1280x720:color=0x000000[canvas];[canvas][in0]overlay=0:0[tmp0];[tmp0][in1]overlay=960:0[outv];"
         "[0:a]anull[outa]")
want = ["-i", f"rtmp://127.0.0.1:{p}/live/a", "-i", "rtsp://cam:secret@127.0.0.1:1/ch1", "-filter_complex", graph,
        "-map", "[outv]", "-map", "[outa]", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k",
        "-c:a", "aac", "-b:a", "128k", "-f", "flv", f"rtmp://127.0.0.1:{p}/live/pip"]
assert a == want, a
PY
# The password shows neither in list nor in the log.
curl -s "$base/list" | grep -q 'secret' && fail "list shows the password"
grep -q 'cam:secret' "$E2E_TMP/server.log" && fail "log shows the password"
# A second launch on the destination ends the first process.
body="$(curl -s -X POST -d "$two" "$base/launch")"
[ "$body" = '{"code":0,"data":null,"message":"success"}' ] || fail "relaunch: $body"
sleep 0.5
kill -0 "$first" 2>/dev/null && fail "first process still there after relaunch"
n="$(ps --ppid "$SERVER_PID" -o pid= | wc -l)"
[ "$n" = 1 ] || fail "expected one child after relaunch, got $n"
second="$(ps --ppid "$SERVER_PID" -o pid=)"
stop_server
kill -0 $second 2>/dev/null && fail "ffmpeg outlived the server"
echo "PASS"
