#!/usr/bin/env bash
# GB28181 live video over TCP, passive side: the camera connects to the INVITE's port and sends
# RFC 4571 framed RTP of ffmpeg's program stream; it plays as H.264 640x360 over HTTP-FLV and
# RTMP. A connection from another address is turned away and the port keeps listening.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps"
gb_server tcp_passive
gb_camera TCP/RTP/AVP 40000 a=setup:active
gb_live_start
# A stranger connects first: refused, and the camera can still connect after it.
python3 "$GB_PEERS/gb_ps_sender.py" --mode tcp_passive --port "$GB_PORT" --vob "$E2E_TMP/v.ps" --seconds 0.2 \
  --source 127.0.0.7 >/dev/null 2>&1 || true
wait_for_log "$E2E_TMP/server.log" "Refusing TCP RTP connection from 127.0.0.7:" 5 || fail "a stranger's connection was served"
gb_send tcp_passive "$GB_PORT" --vob "$E2E_TMP/v.ps"
gb_check_play h264 width=640 height=360
echo "PASS"
