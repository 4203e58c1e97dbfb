#!/usr/bin/env bash
# Taking is playing: 10 addresses of interleaved RTSP players that take 1 KiB a second fill the
# RTSP cap. Once they have fallen behind their stream they may give way: an ffmpeg player from
# another address plays within 5 s; the kernel holds at most 1 MiB of unsent media for each of
# them (ss -tnm); a fast ffmpeg player of the same stream keeps up. See give_way.py (rtsp_slow).
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ss iproute2

RTSP_CAP=50
write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtsp "  max_connections: $RTSP_CAP"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/slow" 90
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/slow" || fail "the test stream never became playable"

cat >"$E2E_TMP/ports.json" <<JSON
{"rtsp": $RTSP_PORT, "rtsp_cap": $RTSP_CAP, "rtsp_url": "rtsp://127.0.0.1:${RTSP_PORT}/live/slow"}
JSON
set +e
(cd "$E2E_DIR" && timeout 100 /usr/bin/python3 give_way.py "$E2E_TMP/ports.json" rtsp_slow)
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "slow RTSP players at the cap (status $rc)"
echo PASS
