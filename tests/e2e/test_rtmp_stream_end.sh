#!/usr/bin/env bash
# The end of an RTMP stream as real clients see it: publishers that end with FCUnpublish and
# deleteStream (GStreamer rtmp2sink, ffmpeg) finish without an error, and players (librtmp-based
# GStreamer rtmpsrc, ffmpeg) are told the stream ended and finish cleanly instead of being reset.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live"

# GStreamer publisher: about 6 s of H.264 + AAC at real-time pace, ended with EOS.
gst-launch-1.0 -e videotestsrc is-live=true num-buffers=150 ! video/x-raw,width=320,height=240,framerate=25/1 \
  ! x264enc tune=zerolatency key-int-max=25 speed-preset=ultrafast ! h264parse ! flvmux name=m streamable=true \
  ! rtmp2sink location="$rtmp/gst" audiotestsrc is-live=true num-buffers=260 ! voaacenc ! m. \
  >"$E2E_TMP/gst_pub.log" 2>&1 &
gst_pub=$!
track "$gst_pub"
wait_for_stream "$rtmp/gst" || fail "GStreamer stream never became playable: $(tail -5 "$E2E_TMP/gst_pub.log")"

# Two players until the end: librtmp (GStreamer rtmpsrc) and ffmpeg.
gst-launch-1.0 rtmpsrc location="$rtmp/gst live=1" ! flvdemux name=d d.video ! queue ! fakesink d.audio ! queue ! fakesink \
  >"$E2E_TMP/gst_play.log" 2>&1 &
gst_play=$!
track "$gst_play"
ffmpeg -nostdin -v error -i "$rtmp/gst" -c copy -f null - >"$E2E_TMP/ff_play.log" 2>&1 &
ff_play=$!
track "$ff_play"

wait_exit "$gst_pub" 30
[ "$EXIT_STATUS" = 0 ] || fail "rtmp2sink publisher ended with $EXIT_STATUS: $(tail -5 "$E2E_TMP/gst_pub.log")"
grep -qi "error" "$E2E_TMP/gst_pub.log" && fail "rtmp2sink reported: $(grep -i error "$E2E_TMP/gst_pub.log" | head -3)"

# librtmp plays the path once more after the end; that play waits for the stream like any
# play before a publish (up to 30 s), then is refused.
wait_exit "$gst_play" 45
[ "$EXIT_STATUS" = 0 ] || fail "rtmpsrc player ended with $EXIT_STATUS (141 is SIGPIPE): $(tail -5 "$E2E_TMP/gst_play.log")"
wait_exit "$ff_play" 15
[ "$EXIT_STATUS" = 0 ] || fail "ffmpeg player ended with $EXIT_STATUS: $(tail -5 "$E2E_TMP/ff_play.log")"
grep -q "Stream ended" "$E2E_TMP/server.log" || fail "no stream end logged"

# A player that prints what it gets, there before the stream starts (so it joins before the
# publisher's sequence headers): the end is announced, then the connection ends with a FIN.
python3 "$(dirname "$0")/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live ff 15 >"$E2E_TMP/peer.txt" 2>&1 &
peer=$!
track "$peer"
wait_for_log "$E2E_TMP/server.log" "Playing 'live/ff'" 10 || fail "early player never asked for the stream"
# ffmpeg publisher: ends with FCUnpublish and deleteStream and must see no reset.
ffmpeg -nostdin -v warning -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$rtmp/ff" \
  >"$E2E_TMP/ff_pub.log" 2>&1 &
ff_pub=$!
track "$ff_pub"
wait_exit "$ff_pub" 20
[ "$EXIT_STATUS" = 0 ] || fail "ffmpeg publisher ended with $EXIT_STATUS: $(tail -5 "$E2E_TMP/ff_pub.log")"
grep -Eqi "reset|broken pipe|error" "$E2E_TMP/ff_pub.log" && fail "ffmpeg publisher reported: $(tail -3 "$E2E_TMP/ff_pub.log")"
wait_exit "$peer" 10
tail_events="$(grep -v '^msg' "$E2E_TMP/peer.txt" | tail -4 | tr '\n' ' ')"
[ "$tail_events" = "eof status NetStream.Play.UnpublishNotify status NetStream.Play.Stop end fin " ] \
  || fail "player saw at the end: $tail_events"
grep -q '^msg 9 ' "$E2E_TMP/peer.txt" || fail "player got no video"
# Each track begins with its sequence header.
first_video="$(grep -m1 '^msg 9 ' "$E2E_TMP/peer.txt" | awk '{print substr($5, 1, 4)}')"
first_audio="$(grep -m1 '^msg 8 ' "$E2E_TMP/peer.txt" | awk '{print substr($5, 1, 4)}')"
[ "$first_video" = 1700 ] && [ "$first_audio" = af00 ] \
  || fail "first video/audio messages begin $first_video/$first_audio, not with sequence headers"
echo ok
