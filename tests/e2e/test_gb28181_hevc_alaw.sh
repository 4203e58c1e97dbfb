#!/usr/bin/env bash
# GB28181 program stream packed by the camera with a stream map (video 0x24, audio 0x90): H.265
# with G.711 A-law over UDP plays as hevc 640x360 with pcm_alaw 8000 Hz mono. Checked over RTSP:
# the ffmpeg of Debian 12 reads no H.265 from FLV, so HTTP-FLV and RTMP players cannot show it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 30 -c:v libx265 -x265-params log-level=error \
  -g 25 -bf 0 -f hevc "$E2E_TMP/v.h265"
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 30 -ac 1 -c:a pcm_alaw -f alaw "$E2E_TMP/a.alaw"
gb_server udp
gb_camera RTP/AVP 40000 a=x-transport:udp
gb_live_start
gb_send udp "$GB_PORT" --hevc "$E2E_TMP/v.h265" --alaw "$E2E_TMP/a.alaw"
GB_PLAYERS=rtsp gb_check_play hevc width=640 height=360 codec_name=pcm_alaw sample_rate=8000 channels=1
echo "PASS"
