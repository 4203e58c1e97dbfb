#!/usr/bin/env bash
# A WHIP publisher (aiortc) behind a relay that loses 2 % of the RTP and RTCP each way: the
# server asks for the lost packets (aiortc counts the NACKs and sends the packets again) and an
# RTMP reader gets every picture sent, none missing, as it would without loss. aiortc stamps its
# pictures exactly 1/30 s apart, so a picture lost on the way is a gap in the reader's times.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

timeout 60 "$PY" "$(dirname "$0")/webrtc_whip_lossy.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/lossy" 24 0.02 7 \
  "$(free_udp_port)" "$(free_udp_port)" >"$E2E_TMP/pub.log" 2>&1 &
pub=$!
track "$pub"
wait_for_log "$E2E_TMP/pub.log" "CONNECTED" 20 || fail "publisher did not connect: $(cat "$E2E_TMP/pub.log")"
sleep 3
# 15 s of the stream's video as the reader gets it, live.
timeout 30 ffprobe -v error -select_streams v:0 -read_intervals "%+15" -show_entries packet=pts_time -of csv=p=0 \
  "rtmp://127.0.0.1:${RTMP_PORT}/live/lossy" >"$E2E_TMP/pts.csv" 2>"$E2E_TMP/ffprobe.err" ||
  fail "RTMP reader failed: $(head -c 300 "$E2E_TMP/ffprobe.err")"
wait_exit "$pub" 30
[ "$EXIT_STATUS" = 0 ] || fail "publisher ended with status $EXIT_STATUS: $(cat "$E2E_TMP/pub.log")"
line="$(grep '^LOSSY ' "$E2E_TMP/pub.log")" || fail "publisher reported nothing: $(cat "$E2E_TMP/pub.log")"
echo "$line"
val() { echo "$line" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }
up="$(val dropped_up)" video="$(val dropped_video)" nacked="$(val nacked)" resent="$(val resent)"
# Toward the publisher go only RTCP (reports, PLIs, the NACKs): a few of those are lost.
[ "$video" -ge 5 ] || fail "the relay lost too little video to judge: $line"
# Every video packet lost toward the server is asked for (a NACK or a resend may be lost too,
# and the packet asked for again); audio is not asked for. One lost just before the count may
# not have been asked for yet.
[ "$nacked" -ge $((video - 1)) ] || fail "the server asked for $nacked packets where $video were lost"
[ "$resent" -ge $((video - 1)) ] || fail "the publisher sent $resent packets again where $video were lost"
# Not asked for without end: within the repeats a lost NACK or resend calls for.
[ "$nacked" -le $((video * 3 + 10)) ] || fail "the server asked for $nacked packets where $video were lost"

read -r frames gaps first last <<<"$(awk -F, '$1 != "" {
    t = $1 + 0; n++; if (n == 1) f = t; else if (t - p > 0.05) g++; p = t }
  END {printf "%d %d %.3f %.3f\n", n, g, f, p}' "$E2E_TMP/pts.csv")"
echo "reader: $frames pictures from $first s to $last s, $gaps gaps"
[ "$frames" -ge 300 ] || fail "the reader got only $frames pictures"
# All pictures of the span, as many as a run without loss brings (one either way for rounding).
expected="$(awk -v a="$first" -v b="$last" 'BEGIN {printf "%d", (b - a) * 30 + 1.5}')"
[ "$gaps" = 0 ] || fail "the reader missed pictures: $gaps gaps, $frames of $expected pictures"
[ "$frames" -ge $((expected - 1)) ] || fail "the reader got $frames of $expected pictures"
stop_server
echo "PASS: webrtc whip nack"
