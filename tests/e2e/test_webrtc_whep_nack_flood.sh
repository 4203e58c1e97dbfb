#!/usr/bin/env bash
# A WHEP viewer that NACKs everything it receives, thousands of times a second, while another
# viewer of the same stream loses some packets for real: the flood gets back at most 1.5 bytes
# per byte of feedback it sends, and the other viewer still has each real loss resent and keeps
# decoding its frames.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/flood" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/flood" 15 || fail "RTMP stream not up"

url="http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/flood"
timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_nack_flood.py" "$url" 14 >"$E2E_TMP/flood.log" 2>&1 &
flooder=$!; track "$flooder"
sleep 3
timeout 30 "$PY" "$(dirname "$0")/webrtc_whep_nack.py" "$url" 9 >"$E2E_TMP/lossy.log" 2>&1 &
lossy=$!; track "$lossy"
wait "$flooder" || { cat "$E2E_TMP/flood.log" >&2; fail "the flooding viewer failed"; }
wait "$lossy" || { cat "$E2E_TMP/lossy.log" >&2; fail "the lossy viewer failed"; }

line="$(grep '^FLOOD ' "$E2E_TMP/flood.log")" || { cat "$E2E_TMP/flood.log" >&2; fail "the flood reported nothing"; }
echo "flood: $line"
val() { echo "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
feedback="$(val "$line" feedback)" resent="$(val "$line" resent)" nacks="$(val "$line" nacks)"
[ "$nacks" -ge 5000 ] || fail "the flood sent only $nacks NACKs"
# resent / feedback <= 1.5
[ $((resent * 2)) -le $((feedback * 3)) ] || fail "$resent bytes resent for $feedback bytes of feedback"

line="$(grep '^NACK ' "$E2E_TMP/lossy.log")" || { cat "$E2E_TMP/lossy.log" >&2; fail "the lossy viewer reported nothing"; }
echo "lossy viewer: $line"
lost="$(val "$line" lost)" again="$(val "$line" resent)" same="$(val "$line" same)" frames="$(val "$line" frames)"
[ "$lost" -ge 5 ] || fail "the lossy viewer lost only $lost packets"
[ "$again" -ge $((lost - 2)) ] || fail "$again of $lost real losses came again"
[ "$same" = "$again" ] || fail "$((again - same)) retransmissions differ from the packets first sent"
[ "$frames" -ge 75 ] || fail "the other viewer decoded only $frames frames in 9 s"
stop_server
echo "PASS: webrtc whep nack flood"
