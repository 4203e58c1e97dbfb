#!/usr/bin/env bash
# Players that leave abruptly give every descriptor back: for RTMP, HTTP-FLV, RTSP/TCP, HLS and SRT,
# 50 players of a live stream are killed (SIGKILL) at once; then 50 RTMP players waiting for a stream
# that is not published yet, and an RTSP RECORD publisher. Each time the server's descriptor count
# returns to its value before, and none of its sockets stays in CLOSE-WAIT.
source "$(dirname "$0")/lib.sh"
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg not installed"; exit 77; }
ulimit -n 4096 2>/dev/null || true

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_stream_bg "rtmp://127.0.0.1:${RTMP_PORT}/live/churn" 120 "$E2E_TMP/publish.log"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/churn" 20 || fail "no stream to play"

url_of() {
  case "$1" in
    rtmp) echo "rtmp://127.0.0.1:${RTMP_PORT}/live/$2" ;;
    flv) echo "http://127.0.0.1:${HTTP_PORT}/flv/live/$2.flv" ;;
    rtsp) echo "rtsp://127.0.0.1:${RTSP_PORT}/live/$2" ;;
    hls) echo "http://127.0.0.1:${HTTP_PORT}/hls/live/$2/index.m3u8" ;;
    srt) echo "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/$2" ;;
  esac
}

# Descriptors other than the HLS segments held (in memory until written, then their file): the
# stream's playlist window holds one each, and it fills up while the players come and go.
# A socket is counted once however many descriptors it has: the SRT listener opens on the first
# caller with a second descriptor of its bound UDP socket and closes again after 15 s without
# one, whichever round that falls in.
# find fails when a descriptor closes while it lists them, which is no fault here.
fds() {
  { find "/proc/$SERVER_PID/fd" -mindepth 1 -printf '%l\n' 2>/dev/null || true; } |
    grep -vE '^/memfd:hls-segment|/hls/.*/[0-9]+\.ts( \(deleted\))?$' | awk '!/^socket:/ || !seen[$0]++' | wc -l
}
# The server's TCP sockets in CLOSE-WAIT (state 08), by the inodes of its descriptors.
close_wait() {
  /usr/bin/python3 - "$SERVER_PID" <<'PY'
import os, sys
pid = sys.argv[1]
mine = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        l = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if l.startswith("socket:["):
        mine.add(l[8:-1])
n = 0
for t in ("tcp", "tcp6"):
    for line in open(f"/proc/net/{t}").readlines()[1:]:
        p = line.split()
        n += p[3] == "08" and p[9] in mine
print(n)
PY
}

# players <kind> <stream> <count> <seconds>: starts them, lets them play, kills them all at once.
players() {
  local kind="$1" stream="$2" n="$3" secs="$4" pids=() i extra=()
  [ "$kind" = rtsp ] && extra=(-rtsp_transport tcp)
  for ((i = 0; i < n; i++)); do
    ffmpeg -nostdin -v quiet "${extra[@]}" -i "$(url_of "$kind" "$stream")" -c copy -f null - >/dev/null 2>&1 &
    pids+=($!)
    track $!
  done
  sleep "$secs"
  PLAYING="$(fds)"
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}

# settled <label> <descriptors before>: within 8 s the count is back and no CLOSE-WAIT is left.
settled() {
  local label="$1" before="$2" i now cw
  for ((i = 0; i < 80; i++)); do
    now="$(fds)"; cw="$(close_wait)"
    [ "$now" -le "$before" ] && [ "$cw" = 0 ] && return 0
    sleep 0.1
  done
  ls -l "/proc/$SERVER_PID/fd" >&2
  fail "$label: $now descriptors ($before before), $cw in CLOSE-WAIT, 8 s after the players left"
}

# A round of players of each kind first: event loops (connections are spread over them) and
# libraries set up what they keep for good on first use.
for kind in rtmp flv rtsp hls srt; do players "$kind" churn 32 3; done
sleep 2

for kind in rtmp flv rtsp hls srt; do
  before="$(fds)"
  players "$kind" churn 50 4
  [ "$PLAYING" -gt $((before + 25)) ] || [ "$kind" = hls ] || [ "$kind" = srt ] ||
    fail "$kind: only $PLAYING descriptors with 50 players ($before before): they did not connect"
  settled "$kind players" "$before"
  echo "ok: 50 $kind players left, descriptors $before -> $PLAYING -> $(fds)"
done

# Players waiting for a stream that is not there yet read nothing meanwhile: their leaving is seen
# all the same, long before the wait for the stream would end.
before="$(fds)"
players rtmp notyet 50 2
[ "$PLAYING" -gt $((before + 25)) ] || fail "waiting rtmp: only $PLAYING descriptors with 50 players"
settled "waiting rtmp players" "$before"
echo "ok: 50 waiting rtmp players left"

# An RTSP RECORD publisher killed mid-stream: its session ends and closes at once.
before="$(fds)"
ffmpeg -nostdin -v quiet -re -f lavfi -i "testsrc2=size=320x180:rate=25" -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -t 30 -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/rec" >/dev/null 2>&1 &
rec=$!; track "$rec"
sleep 4
kill -KILL "$rec"; wait "$rec" 2>/dev/null || true
settled "rtsp record publisher" "$before"
echo "ok: rtsp record publisher left"

kill -0 "$SERVER_PID" || fail "server died"
echo "PASS"
