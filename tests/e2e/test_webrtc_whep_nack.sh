#!/usr/bin/env bash
# WHEP retransmission: two aiortc viewers of one stream, the second joining later (it gets the
# payloads the first one's frames were packetised into), each losing some video packets on the
# way. Every lost packet must come back after the viewer's NACK exactly as first sent, once
# opened, and the video keeps decoding.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/nack" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/nack" 15 || fail "RTMP stream not up"

url="http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/nack"
timeout 30 "$PY" "$(dirname "$0")/webrtc_whep_nack.py" "$url" 10 >"$E2E_TMP/first.log" 2>&1 &
first=$!; track "$first"
sleep 3
timeout 30 "$PY" "$(dirname "$0")/webrtc_whep_nack.py" "$url" 7 >"$E2E_TMP/late.log" 2>&1 &
late=$!; track "$late"
wait "$first" || { cat "$E2E_TMP/first.log" >&2; fail "first viewer failed"; }
wait "$late" || { cat "$E2E_TMP/late.log" >&2; fail "late viewer failed"; }
for v in first late; do
  line="$(grep '^NACK ' "$E2E_TMP/$v.log")" || { cat "$E2E_TMP/$v.log" >&2; fail "$v viewer reported nothing"; }
  echo "$v: $line"
  val() { echo "$line" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }
  lost="$(val lost)" resent="$(val resent)" same="$(val same)" frames="$(val frames)"
  [ "$lost" -ge 5 ] || fail "$v viewer lost only $lost packets"
  # The last losses may still be on their way when the viewer stops.
  [ "$resent" -ge $((lost - 2)) ] || fail "$v viewer: $resent of $lost lost packets came again"
  [ "$same" = "$resent" ] || fail "$v viewer: $((resent - same)) retransmissions differ from the packets first sent"
  # At least two seconds of pictures: how many more a viewer decodes in its few seconds depends
  # on the machine's load (aiortc decodes in Python), not on the server.
  [ "$frames" -ge 50 ] || fail "$v viewer decoded only $frames frames"
done
stop_server
echo "PASS: webrtc whep nack"
