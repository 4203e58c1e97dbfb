#!/usr/bin/env bash
# GB28181 program stream packed by the camera with a stream map (video 0x24, audio 0x0F): H.265
# in unbounded video PES packets (length 0) with AAC in ADTS over TCP passive plays as hevc
# 640x360 with aac 48000 Hz mono. Checked over RTSP (Debian 12's ffmpeg reads no H.265 from FLV).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 30 -c:v libx265 -x265-params log-level=error \
  -g 25 -bf 0 -f hevc "$E2E_TMP/v.h265"
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 30 -ac 1 -c:a aac -f adts "$E2E_TMP/a.aac"
gb_server tcp_passive
gb_camera TCP/RTP/AVP 40000 a=setup:active
gb_live_start
gb_send tcp_passive "$GB_PORT" --hevc "$E2E_TMP/v.h265" --aac "$E2E_TMP/a.aac" --unbounded
GB_PLAYERS=rtsp gb_check_play hevc width=640 height=360 codec_name=aac sample_rate=48000 channels=1
echo "PASS"
