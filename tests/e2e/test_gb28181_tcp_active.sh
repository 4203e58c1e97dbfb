#!/usr/bin/env bash
# GB28181 live video over TCP, active side: the camera listens on the port of its INVITE answer,
# the server connects there and reads RFC 4571 framed RTP of ffmpeg's program stream; it plays
# as H.264 640x360 over HTTP-FLV and RTMP.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps"
gb_server tcp_active
DEV_PORT="$(free_port)"
gb_camera TCP/RTP/AVP "$DEV_PORT" a=setup:passive
gb_send tcp_active "$DEV_PORT" --vob "$E2E_TMP/v.ps"
wait_for_log "$E2E_TMP/sender.log" "listening" 10 || fail "the camera's media socket did not open"
gb_live_start
gb_check_play h264 width=640 height=360
echo "PASS"
