#!/usr/bin/env bash
# Snapshots with the real FFmpeg: /snap/take writes a JPEG of the live stream, /snap/api a PNG of
# the asked width, the history lists and clears them, a missing stream is 404, the MJPEG routes
# are placeholders; a fake FFmpeg shows the argument list, the failure text and the time limit;
# with the login on, captures need it.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 20 || fail "test stream not playable"

# take: a JPEG of the stream, named by the local time.
out="$(curl -s --max-time 30 "$base/snap/take/live/test")"
python3 - "$out" <<'PY' || fail "take reply: $out"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["status"] == "success", r
assert re.fullmatch(r"\./snapshots/live_test_\d{8}_\d{6}\.jpg", r["file_path"]), r
assert r["file_size"] > 0 and r["width"] == 0 and r["stream_path"] == "live/test", r
PY
file="$E2E_TMP/$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["file_path"])' "$out")"
probe="$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$file")"
[ "$probe" = "mjpeg,640,360" ] || fail "snapshot file: $probe"

# api: a PNG 320 wide; its file_name and download_url name the file written, and serve it.
out="$(curl -s --max-time 30 "$base/snap/api/live/test?format=png&width=320")"
python3 - "$out" <<'PY' || fail "api reply: $out"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["code"] == 0 and r["message"] == "success", r
d = r["data"]
assert d["format"] == "png" and d["width"] == 320 and d["quality"] == 85, d
assert re.fullmatch(r"live_test_\d{8}_\d{6}(\.\d+)?\.png", d["file_name"]), d
assert d["file_path"].endswith("/" + d["file_name"]), d
assert d["download_url"] == "/snap/download/" + d["file_name"], d
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00", d["snap_time"]), d
PY
file="$E2E_TMP/$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["file_path"])' "$out")"
probe="$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$file")"
[ "$probe" = "png,320" ] || fail "png snapshot: $probe"
dl="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["download_url"])' "$out")"
code="$(curl -s -o "$E2E_TMP/download.png" -w '%{http_code}' "$base$dl")"
[ "$code" = 200 ] && cmp -s "$E2E_TMP/download.png" "$file" || fail "download url $dl: $code, not the file written"

# history and query see both captures; DELETE clears.
count="$(curl -s "$base/snap/history" | python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])')"
[ "$count" = 2 ] || fail "history count $count"
total="$(curl -s "$base/snap/query/live/test?page_size=1" | python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["total"], len(d["list"]), d["list"][0]["mode"])')"
[ "$total" = "2 1 HttpRequest" ] || fail "query: $total"
body="$(curl -s -X DELETE "$base/snap/history")"
[ "$body" = '{"status":"cleared"}' ] || fail "clear: $body"
count="$(curl -s "$base/snap/history" | python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])')"
[ "$count" = 0 ] || fail "history after clear $count"

# Errors and placeholders.
body="$(curl -s -w ' %{http_code}' "$base/snap/take/live/none")"
[ "$body" = 'Stream not found 404' ] || fail "missing stream: $body"
body="$(curl -s -w ' %{http_code}' "$base/snap/stream.mjpeg?src=live/test")"
[ "$body" = 'MJPEG streaming is not yet supported by the shared HTTP server. Use /snap/frame.jpeg instead. 501' ] ||
  fail "mjpeg: $body"
body="$(curl -s -w ' %{http_code}' -X PUT "$base/snap/take/live/test")"
[ "$body" = '{"code":404,"message":"Not Found"} 404' ] || fail "PUT: $body"
stop_server

# A fake FFmpeg: its arguments, its failure text, the time limit; the login guards captures.
fake="$E2E_TMP/fake-ffmpeg"
cat >"$fake" <<SH
#!/bin/sh
printf '%s\n' "\$@" > "$E2E_TMP/argv"
case "\$*" in
  *live/slow*) exec sleep 60 ;;
  *live/bad*) echo "fake failure" >&2; exit 1 ;;
esac
for a; do last="\$a"; done
printf 'x' > "\$last"
SH
chmod +x "$fake"
write_config "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
  ffmpeg_path: "$fake"
  quality: 101
YAML
python3 - "$cfg" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
s = s.replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: e2e-snap-5521\n", 1)
open(p, "w").write(s)
PY
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
auth=(-u admin:e2e-snap-5521)
for p in live/test live/bad live/slow; do
  publish_stream_bg "rtmp://127.0.0.1:${RTMP_PORT}/$p" 40 "$E2E_TMP/pub-${p#live/}.log"
done
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/slow" 20 || fail "streams not playable"
code="$(curl -s -o /dev/null -w '%{http_code}' "$base/snap/take/live/test")"
[ "$code" = 401 ] || fail "take without login: $code"
code="$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$base/snap/history")"
[ "$code" = 401 ] || fail "clear without login: $code"
curl -s "${auth[@]}" "$base/snap/api/live/test?width=640" >/dev/null
python3 - "$E2E_TMP/argv" "$RTMP_PORT" <<'PY' || fail "fake ffmpeg argv: $(cat "$E2E_TMP/argv")"
import re, sys
a = open(sys.argv[1]).read().split("\n")[:-1]
want = ["-y", "-i", f"rtmp://127.0.0.1:{sys.argv[2]}/live/test", "-frames:v", "1", "-vf", "scale=640:-1", "-q:v", "1"]
assert a[:-1] == want, a
# FFmpeg writes under a name of its own; the picture takes its real name once whole.
assert re.fullmatch(r"\./snapshots/\.live_test_\d{8}_\d{6}\.tmp\d+-\d+\.jpg", a[-1]), a
PY
body="$(curl -s "${auth[@]}" -w ' %{http_code}' "$base/snap/take/live/bad")"
[ "$body" = $'Snapshot failed: FFmpeg failed: fake failure\n 500' ] || fail "failure text: $body"
start=$SECONDS
body="$(curl -s "${auth[@]}" --max-time 40 -w ' %{http_code}' "$base/snap/take/live/slow")"
[ "$body" = 'Snapshot failed: FFmpeg failed: timed out after 15 s 500' ] || fail "time limit: $body"
(( SECONDS - start <= 20 )) || fail "time limit took $((SECONDS - start)) s"
# The killed capture was reaped: no child of the server is left.
left="$(ps --ppid "$SERVER_PID" -o stat=,comm= || true)"
[ -z "$left" ] || fail "children left: $left"
stop_server
echo "PASS"
