#!/usr/bin/env bash
# GB28181 live video over UDP: a sipp camera registers and answers the INVITE, a Python sender
# puts ffmpeg's program stream (H.264, no stream map) into RTP to the INVITE's port; the stream
# plays as H.264 640x360 over HTTP-FLV and RTMP. Packets from another address are not taken.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps"
gb_server udp
gb_camera RTP/AVP 40000 a=x-transport:udp
gb_live_start
gb_send udp "$GB_PORT" --vob "$E2E_TMP/v.ps"
gb_check_play h264 width=640 height=360

# A stranger's packets to the same port are dropped and said so.
python3 "$GB_PEERS/gb_ps_sender.py" --mode udp --host 127.0.0.1 --port "$GB_PORT" --vob "$E2E_TMP/v.ps" --seconds 0.2 \
  --source 127.0.0.7 >/dev/null 2>&1 || true
wait_for_log "$E2E_TMP/server.log" "Dropping RTP from 127.0.0.7:" 5 || fail "a stranger's RTP was not refused"
echo "PASS"
