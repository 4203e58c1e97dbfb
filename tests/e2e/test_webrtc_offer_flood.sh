#!/usr/bin/env bash
# An anonymous flood of WHIP offers: one aiortc offer POSTed 3,000 times at once, from 30 addresses
# (each within its share of the sessions and of the HTTP connections). Past the bound on
# sessions still connecting an offer waits its turn for a place (up to 15 s), the places going as
# the flood's sessions that never connect give theirs back, and the answer past that is 503 with
# Retry-After; never more sessions than max_sessions are made. 30 s after the last answer the
# server's descriptors are back and its memory is within 100 MB of where it was; then a real
# aiortc publisher publishes and its stream plays.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
COUNT=3000
SESSIONS=2000  # the default bound on sessions
SOURCES=30     # 100 offers an address: below a tenth of the sessions (200) and of the HTTP connections

timeout 90 "$PY" "$(dirname "$0")/webrtc_offer_flood.py" 127.0.0.1 "$HTTP_PORT" "$SERVER_PID" "$COUNT" 30 "$SOURCES" \
  >"$E2E_TMP/flood.json" 2>"$E2E_TMP/flood.err" || { cat "$E2E_TMP/flood.err" >&2; fail "the flood client failed"; }
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended during the flood"
echo "flood: $(cat "$E2E_TMP/flood.json")"
"$PY" - "$E2E_TMP/flood.json" "$COUNT" "$SESSIONS" <<'PY' || fail "flood figures: $(cat "$E2E_TMP/flood.json")"
import json, sys
r = json.load(open(sys.argv[1]))
count, sessions = int(sys.argv[2]), int(sys.argv[3])
s = r["statuses"]
created, refused = s.get("201", 0), s.get("503", 0)
problems = []
if created + refused != count: problems.append(f"answers other than 201 and 503: {s}")
if not 1 <= created <= sessions: problems.append(f"{created} offers answered 201, bound {sessions}")
if refused < count - sessions: problems.append(f"only {refused} offers answered 503")
if r["retry_after_503"] != refused: problems.append(f"{refused - r['retry_after_503']} 503 answers without Retry-After")
fds, rss = r["fds"], r["rss_kb"]
if fds[2] > fds[0] + 10: problems.append(f"descriptors {fds[0]} before, {fds[2]} after")
if rss[2] > rss[0] + 100 * 1024: problems.append(f"RSS {rss[0]} kB before, {rss[2]} kB after")
for p in problems: print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
grep -q "WebRTC turned away [0-9]* offer(s) with 503" "$E2E_TMP/server.log" || fail "no log line for the refused offers"
refusal_lines="$(grep -c "WebRTC turned away" "$E2E_TMP/server.log")"
[ "$refusal_lines" -le 6 ] || fail "$refusal_lines log lines for one flood"

# A real publisher after the flood: its session is admitted, connects and its stream plays.
timeout 40 "$PY" "$(dirname "$0")/webrtc_whip_client.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/after" 12 \
  >"$E2E_TMP/p.log" 2>&1 &
P=$!
track "$P"
wait_for_log "$E2E_TMP/p.log" "CONNECTED" 15 || { cat "$E2E_TMP/p.log" >&2; fail "aiortc did not connect after the flood"; }
out="$(timeout 10 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
  "rtmp://127.0.0.1:${RTMP_PORT}/live/after" 2>&1)"
[ "$out" = "h264,640,480" ] || fail "RTMP probe of the publisher after the flood: $out"
wait_for_log "$E2E_TMP/p.log" "CLOSED" 25 || fail "publisher did not finish"
stop_server
echo "PASS: webrtc offer flood"
