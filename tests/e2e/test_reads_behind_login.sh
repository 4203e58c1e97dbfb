#!/usr/bin/env bash
# With the login on, the reads are behind it wherever they are answered: the event streams the
# server answers itself (host figures, a track's frames, the test cases) give 401 without
# credentials and stream with them; one address holds at most its share of event streams; and a
# walk of every registered route prefix, the management API's reads and the event streams finds no
# read answering 200 without credentials but the open reads (what an app's viewers may see).
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg
PY=/usr/bin/python3

write_config "$E2E_TMP/config.yaml"
pass="e2e-reads-pass-3190"
$PY - "$E2E_TMP/config.yaml" "$pass" <<'PYEOF'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n  http:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n  http:\n" % pw, 1)
open(p, "w").write(s)
PYEOF
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
auth=(-u "admin:$pass")
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 15 || fail "the test stream was not published"

# ---- the event streams ------------------------------------------------------------------------
sse=(/api/summary/sse /api/videotrack/sse/live/src /api/audiotrack/sse/live/src /test/sse/cases)
for path in "${sse[@]}"; do
  code="$(curl -s -N -m 3 -o "$E2E_TMP/anon" -w '%{http_code}' -H 'Accept: text/event-stream' "$base$path" || true)"
  [ "$code" = 401 ] || fail "$path without credentials: $code $(head -c 300 "$E2E_TMP/anon")"
  grep -q '^data:' "$E2E_TMP/anon" && fail "$path gave events without credentials"
  curl -s -N -m 3 -o "$E2E_TMP/authed" "${auth[@]}" -H 'Accept: text/event-stream' "$base$path" || true
  # The test cases' stream may have no case to send: its head is what shows that it opened.
  if [ "$path" != /test/sse/cases ]; then
    grep -q '^data:' "$E2E_TMP/authed" || fail "$path with credentials sent no event: $(head -c 300 "$E2E_TMP/authed")"
  fi
done
# The track stream with credentials carries the published frames.
grep -q '"timestamp"' <(curl -s -N -m 3 "${auth[@]}" -H 'Accept: text/event-stream' "$base/api/videotrack/sse/live/src" || true) ||
  fail "the video track stream carried no frame"

# One address holds at most eight event streams at once; the ninth is refused, and a place comes
# back when a stream ends.
$PY - "$HTTP_PORT" "$pass" <<'PYEOF' || fail "event streams per address"
import base64, socket, sys, time
port, pw = int(sys.argv[1]), sys.argv[2]
cred = base64.b64encode(f"admin:{pw}".encode()).decode()
def open_stream():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET /api/summary/sse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n"
              f"Authorization: Basic {cred}\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        part = s.recv(4096)
        if not part:
            break
        got += part
    return s, got.split(b" ", 2)[1] if got.startswith(b"HTTP/1.1 ") else b"none"
held = []
# The streams curl left above give their places back at their next event (within seconds).
for i in range(8):
    deadline = time.monotonic() + 15
    while True:
        s, status = open_stream()
        if status == b"200" or time.monotonic() > deadline:
            break
        s.close()
        time.sleep(0.2)
    if status != b"200":
        sys.exit(f"stream {i + 1} of 8: {status}")
    held.append(s)
s, status = open_stream()
if status not in (b"429", b"503"):
    sys.exit(f"a ninth stream from one address: {status}")
s.close()
held.pop().close()
for _ in range(100):
    s, status = open_stream()
    if status == b"200":
        break
    s.close()
    time.sleep(0.2)
else:
    sys.exit("no place came back after a stream ended")
PYEOF

# ---- the walk ---------------------------------------------------------------------------------
# What an app's viewers may read stays open with the login on (see the README), and so do the
# endpoint lists of /flv and /mp4, the user system's login settings and the GB28181 device list.
open_reads='^/live/rooms$|^/live/rooms/[^/]+$|^/live/room/[^/]+$|^/live/rooms/[^/]+/(events|users|linkmic)$|^/customer-service/stats(/trend)?$|^/meeting/api/(stats|features|templates)$|^/room_report/(stats|daily)$|^/transcode/api/exist|^/(flv|mp4)/?$|^/users/api/settings$|^/gb28181/api/devices$'
room="$(curl -s "${auth[@]}" -X POST -H 'Content-Type: application/json' --data '{"title":"walk"}' "$base/live/rooms" |
  $PY -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')"
[ -n "$room" ] || fail "live room not created"
# Every prefix a handler is registered under, as the start-up log names them.
mapfile -t prefixes < <(sed -n 's/.*Registering HTTP handler for \(\/[^ ]*\).*/\1/p' "$E2E_TMP/server.log" | sort -u)
[ "${#prefixes[@]}" -gt 15 ] || fail "only ${#prefixes[@]} route prefixes in the start-up log"
paths=()
for p in "${prefixes[@]}"; do paths+=("$p" "${p%/}/"); done
# The management API's reads and the readers of the plugins under their prefixes.
paths+=(/api /api/summary /api/streams /api/stream/list /api/stream/info/live/src /api/plugins /api/sysinfo
  /api/healthcheck /api/videotrack/snap/live/src /api/audiotrack/snap/live/src /api/subscribers/live/src
  /api/pull/list /api/push/list /api/pull-proxy/list /api/push-proxy/list /api/config /api/config/rtmp
  /api/task/tree /api/device/list /api/alarm/list /api/secret/publish/live/src /config /config/page
  /config/rtmp /users/api/users /users/api/settings /customer-service/sessions /meeting/api/rooms
  /meeting/api/reservations "/room/$room" /room_report/stats/r1 /report/stats /cluster/api/nodes
  /transcode/api/config /transcode/api/list /test/cases /debug/stats /debug/config /debug/memory /debug/cpu
  /webrtc/stats /live/robots /room_moderation/bans /room_moderation/mutes /snap/history /mix/api/list /onvif/api/sources
  /gb28181/api/devices /gb28181/api/downloads /gb28181/api/devices/34020000001320000001/records /flv/record/list /mp4/mp4/list /mp4/mp4/records /hls/record/list
  "/live/rooms/$room" "/live/room/$room" "/live/rooms/$room/events" "/live/rooms/$room/users" /live/rooms
  /customer-service/stats /meeting/api/stats /meeting/api/templates /room_report/stats /room_report/daily)
for path in "${sse[@]}"; do paths+=("$path"); done
served_open=0
for path in "${paths[@]}"; do
  hdr=()
  [[ "$path" == */sse* ]] && hdr=(-H 'Accept: text/event-stream')
  code="$(curl -s -N -m 3 -o "$E2E_TMP/walk" -w '%{http_code}' "${hdr[@]}" "$base$path" || true)"
  if [ "$code" = 200 ]; then
    if [[ "$path" =~ $open_reads ]]; then
      served_open=$((served_open + 1))
    else
      fail "$path answered 200 without credentials: $(head -c 300 "$E2E_TMP/walk")"
    fi
  fi
done
[ "$served_open" -ge 8 ] || fail "only $served_open of the open reads answered without credentials"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: reads behind the login"
