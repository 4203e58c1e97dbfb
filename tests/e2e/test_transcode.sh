#!/usr/bin/env bash
# Transcoding with the real FFmpeg: a publish rule makes a 640x360 copy that players receive, a
# job launched over the API writes a file ffprobe reads, targets outside the folder or FFmpeg's
# file protocols are refused, a stream's end stops its jobs and no FFmpeg outlives them, and a
# rule whose output matches itself again launches one job only, whether its target names this
# host 127.0.0.1 or localhost. A job holds no descriptor of the server's, and a failed job's
# error (FFmpeg's own words, quoting its target) shows no password, in the list or in the log.
source "$(dirname "$0")/lib.sh"
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg missing"; exit 77; }

cfg="$E2E_TMP/config.yaml"
# transcode_config <rule> <target> <options> [<target host>]: a configuration on free ports with
# one publish rule.
transcode_config() {
  write_config "$cfg"
  rtmp="rtmp://127.0.0.1:${RTMP_PORT}"
  cat >>"$cfg" <<YAML
transcode:
  enable: true
  local_rtmp: "${rtmp}/live"
  onpub:
    "$1":
      outputs:
        - target: "rtmp://${4:-127.0.0.1}:${RTMP_PORT}/$2"
          options: $3
YAML
}
transcode_config '^live/(.+)$' 'hd/$1' '{video_codec: libx264, audio_codec: aac, video_bitrate: 800, resolution: "640x360"}'
start_server "$cfg"
api="http://127.0.0.1:${HTTP_PORT}/transcode/api"
jobs_json() { curl -s "$api/list"; }
count_children() { { ps -o pid= --ppid "$SERVER_PID" || true; } | wc -l; }

ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440 \
  -c:v libx264 -preset ultrafast -g 25 -c:a aac -t 30 -f flv "$rtmp/live/test" >"$E2E_TMP/pub.log" 2>&1 &
pub=$!
track "$pub"

# The rule's job: its exact argument list, /dev/null as its input, and the copy it publishes.
job_pid=""
for _ in $(seq 1 100); do
  job_pid="$({ ps -o pid= --ppid "$SERVER_PID" || true; } | head -n1 | tr -d ' ')"
  [ -n "$job_pid" ] && break
  sleep 0.1
done
[ -n "$job_pid" ] || fail "no FFmpeg job started"
want="ffmpeg -y -hide_banner -loglevel info -i ${rtmp}/live/test -c:v libx264 -c:a aac -b:v 800k -s 640x360 -f flv ${rtmp}/hd/test"
[ "$(ps -o args= -p "$job_pid")" = "$want" ] || fail "job command line: $(ps -o args= -p "$job_pid")"
[ "$(readlink "/proc/$job_pid/fd/0")" = /dev/null ] || fail "job input is $(readlink "/proc/$job_pid/fd/0")"
# Nothing the server holds open (its listeners, its clients' connections, memory files) reached
# the job: a socket, pipe or file of the job's is never also one of the server's, but for the
# standard error the server reads.
/usr/bin/python3 - "$SERVER_PID" "$job_pid" <<'PY' || fail "the job inherited descriptors of the server"
import os, sys
server, job = sys.argv[1], sys.argv[2]
def targets(pid):
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try: out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError: pass
    return out
ours = set(targets(server).values())
shared = {fd: t for fd, t in targets(job).items() if fd > 2 and t in ours and not t.startswith("/dev/")}
if shared:
    print("shared with the server:", shared, file=sys.stderr); sys.exit(1)
PY
probe=""
for _ in $(seq 1 5); do
  probe="$(timeout 15 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
    "$rtmp/hd/test" 2>/dev/null)" && [ -n "$probe" ] && break
  sleep 1
done
[ "$probe" = "h264,640,360" ] || fail "rendition probe: '$probe'"
jobs_json | python3 -c 'import json,sys; j=json.load(sys.stdin)["data"]["jobs"]; sys.exit(0 if any(x["id"]==0 and x["status"]=="running" for x in j) else 1)' \
  || fail "job 0 not listed as running: $(jobs_json)"

# A job over the API writes a file inside ./transcode; closing it leaves a complete MP4.
launch() { curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X POST -d "$1" "$api/launch"; }
[ "$(launch '{"source_path":"live/test","target":"o.mp4"}')" = 200 ] || fail "launch: $(cat "$E2E_TMP/r")"
id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' "$E2E_TMP/r")"
sleep 4
curl -s -X POST -d "{\"id\":$id}" "$api/close" | grep -q '"stopped":true' || fail "close of job $id"
for _ in $(seq 1 40); do
  dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$E2E_TMP/transcode/o.mp4" 2>/dev/null || true)"
  [ -n "$dur" ] && [ "$dur" != "N/A" ] && break
  sleep 0.1
done
codec="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/transcode/o.mp4" 2>/dev/null)"
[ "$codec" = h264 ] && python3 -c "import sys; sys.exit(0 if float('$dur') > 1 else 1)" || fail "o.mp4: codec '$codec' duration '$dur'"

# A job whose target refuses it fails with FFmpeg's reason, which quotes the target: listed and
# logged without the password.
closed="$(free_port)"
[ "$(launch "{\"source_path\":\"live/test\",\"target\":\"rtmp://user:topsecret@127.0.0.1:${closed}/live/o\"}")" = 200 ] \
  || fail "launch to a closed port: $(cat "$E2E_TMP/r")"
for _ in $(seq 1 100); do
  jobs_json | grep -q '"status":"failed"' && break
  sleep 0.1
done
jobs_json | grep -q 'Connection refused' || fail "failed job without FFmpeg's reason: $(jobs_json)"
jobs_json | grep -q "user:\*\*\*\*@127.0.0.1:${closed}" || fail "failed job does not name its target: $(jobs_json)"
wait_for_log "$E2E_TMP/server.log" "Connection refused" 10 || fail "no ERROR line with FFmpeg's reason"
if jobs_json | grep -q topsecret || grep -q topsecret "$E2E_TMP/server.log"; then fail "the password was shown"; fi
failed_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' "$E2E_TMP/r")"
curl -s -X POST -d "{\"id\":$failed_id}" "$api/close" >/dev/null

# Targets that would write outside the folder or through FFmpeg's file protocols start nothing.
before="$(jobs_json | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["count"])')"
for t in /etc/x.ts ../x.ts file:x.ts pipe:1 'concat:a|b'; do
  [ "$(launch "{\"source_path\":\"live/test\",\"target\":\"$t\"}")" = 400 ] || fail "target $t accepted"
  grep -qx "Target not allowed" "$E2E_TMP/r" || fail "target $t: $(cat "$E2E_TMP/r")"
done
[ "$(launch '{"source_path":"live/none","target":"n.ts"}')" = 404 ] || fail "unknown stream"
after="$(jobs_json | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["count"])')"
[ "$before" = "$after" ] || fail "refused launches left jobs ($before -> $after)"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://evil.example' \
  -d '{"source_path":"live/test","target":"e.ts"}' "$api/launch")" = 403 ] || fail "foreign origin may launch"

# The publisher ends: its jobs stop, and no FFmpeg is left once their grace has passed.
kill -TERM "$pub" 2>/dev/null || true
wait_for_log "$E2E_TMP/server.log" "Transcode: stopped 1 job(s) for disposed stream live/test" 30 \
  || fail "jobs of the ended stream not stopped"
for _ in $(seq 1 50); do [ "$(count_children)" = 0 ] && break; sleep 0.1; done
[ "$(count_children)" = 0 ] || fail "FFmpeg left behind: $(ps -o pid=,args= --ppid "$SERVER_PID")"
stop_server

# A rule whose output is published here and matches the same rule again launches one job only;
# a program that cannot start shows as a failed job.
transcode_config 'live/' 'live/x/' '{video_codec: copy, audio_codec: copy}'
: >"$E2E_TMP/server.log"
start_server "$cfg"
api="http://127.0.0.1:${HTTP_PORT}/transcode/api"
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 25 -t 15 \
  -f flv "$rtmp/live/test" >"$E2E_TMP/pub2.log" 2>&1 &
track $!
wait_for_stream "$rtmp/live/x/test" || fail "the rule's output never played"
sleep 4
launched="$(grep -c 'Transcode: launched job' "$E2E_TMP/server.log" || true)"
[ "$launched" = 1 ] || fail "cascading rule launched $launched jobs"
stop_server

# The same rule with its target spelled "localhost": still this server, still one job.
transcode_config 'live/' 'live/x/' '{video_codec: copy, audio_codec: copy}' localhost
: >"$E2E_TMP/server.log"
start_server "$cfg"
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 25 -t 15 \
  -f flv "$rtmp/live/test" >"$E2E_TMP/pub4.log" 2>&1 &
track $!
wait_for_stream "$rtmp/live/x/test" || fail "the localhost rule's output never played"
sleep 4
launched="$(grep -c 'Transcode: launched job' "$E2E_TMP/server.log" || true)"
[ "$launched" = 1 ] || fail "a rule to localhost launched $launched jobs"
stop_server

python3 - "$cfg" <<'PY'
import sys
p = sys.argv[1]; s = open(p).read()
s = s.replace("  enable: true\n  local_rtmp", "  enable: true\n  ffmpeg_path: /nonexistent/ffmpeg\n  local_rtmp", 1)
s = s.replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: e2e-transcode-7731\n", 1)
open(p, "w").write(s)
PY
start_server "$cfg"
api="http://127.0.0.1:${HTTP_PORT}/transcode/api"
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 25 -t 8 \
  -f flv "$rtmp/live/test" >"$E2E_TMP/pub3.log" 2>&1 &
track $!
for _ in $(seq 1 100); do
  curl -s -u admin:e2e-transcode-7731 "$api/list" | grep -q '"status":"failed"' && break
  sleep 0.1
done
curl -s -u admin:e2e-transcode-7731 "$api/list" | grep -q '"last_error":"failed to spawn FFmpeg: ' || fail "bad ffmpeg_path: $(curl -s -u admin:e2e-transcode-7731 "$api/list")"
# With the login on, the job list (targets, FFmpeg's errors) and launching need it.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$api/list")" = 401 ] || fail "job list without the login"
jobs_before="$(curl -s -u admin:e2e-transcode-7731 "$api/list" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["count"])')"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -d '{"source_path":"live/test","target":"l.ts"}' "$api/launch")" = 401 ] \
  || fail "launch without the login"
[ "$(curl -s -u admin:e2e-transcode-7731 "$api/list" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["count"])')" = "$jobs_before" ] \
  || fail "a refused launch left a job"
stop_server
echo ok
