#!/usr/bin/env bash
# A WHIP publisher (aiortc) whose UDP is dropped for 3 s twice, 2 s apart, each drop shorter than
# the 5 s it is given: its connection recovers each time and the stream it publishes still
# carries new pictures 10 s after the drops. Two drops, because a single one may miss the moment
# the transport checks its peer.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 77; }
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
log="$E2E_TMP/server.log"

timeout 50 "$PY" "$(dirname "$0")/webrtc_whip_drop.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/wd" 3,3 20 \
  >"$E2E_TMP/pub.log" 2>&1 &
pub=$!
track "$pub"
wait_for_log "$E2E_TMP/pub.log" "UNBLOCKED" 30 || fail "publisher did not get through its drop: $(cat "$E2E_TMP/pub.log")"
sleep 10
# Pictures that arrive now are the ones sent after the drop: the RTMP player reads them live.
frames="$(timeout 12 ffprobe -v error -select_streams v:0 -count_packets -read_intervals "%+3" \
  -show_entries stream=nb_read_packets -of csv=p=0 "rtmp://127.0.0.1:${RTMP_PORT}/live/wd" 2>&1)" ||
  fail "the stream is gone 10 s after the drop: $frames"
[[ "$frames" =~ ^[0-9]+$ ]] && [ "$frames" -gt 20 ] || fail "10 s after the drop the stream carried $frames pictures in 3 s"
wait_exit "$pub" 20
[ "$EXIT_STATUS" = 0 ] || fail "publisher ended with status $EXIT_STATUS: $(cat "$E2E_TMP/pub.log")"
cat "$E2E_TMP/pub.log"
grep -qx "STATE connected" "$E2E_TMP/pub.log" || fail "the publisher's connection did not stay up"
grep -q "WHIP ICE disconnected for live/wd, waiting 5s for recovery..." "$log" || fail "the drops were not noticed"
grep -q "WHIP ICE recovered for live/wd" "$log" || fail "no recovery after a 3 s drop"
grep -q "WHIP PeerConnection state: failed for live/wd" "$log" && fail "3 s drops failed the publisher's connection"
grep -q "did not recover" "$log" && fail "3 s drops closed the publisher's connection"
stop_server
echo "PASS: webrtc whip ice recovery"
