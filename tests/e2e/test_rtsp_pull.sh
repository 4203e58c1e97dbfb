#!/usr/bin/env bash
# Camera pull: a GStreamer RTSP server stands in for a camera (Basic and Digest logins). The
# "rtsp" puller, run inside the RTSP test binary with our stream manager and RTMP server, pulls
# it into a local stream that ffprobe plays over RTMP; a wrong password fails the pull clearly.
source "$(dirname "$0")/lib.sh"

tests_bin="$(dirname "$OSTRIVEL_BIN")/../tests/rtsp_tests"
[ -x "$tests_bin" ] || fail "RTSP test binary not built: $tests_bin"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null || fail "GStreamer RTSP server bindings missing"

basic_port="$(free_port)"
digest_port="$(free_port)"
/usr/bin/python3 "$(dirname "$0")/peers/rtsp_camera.py" "$basic_port" "$digest_port" cam 'pa"ss word' >"$E2E_TMP/camera.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/camera.log" "camera ready" 10 || fail "camera did not start: $(cat "$E2E_TMP/camera.log")"
# The camera builds its encoder on the first play; a first look keeps that out of the pull's time.
timeout 20 ffprobe -v error "rtsp://cam:pa%22ss%20word@127.0.0.1:${basic_port}/cam" >/dev/null 2>&1 || true

for port in "$basic_port" "$digest_port"; do
  rtmp_port="$(free_port)"
  ready="$E2E_TMP/ready.$port"
  OSTRIVEL_RTSP_TEST_CAMERA="rtsp://127.0.0.1:${port}/cam" OSTRIVEL_RTSP_TEST_USER=cam OSTRIVEL_RTSP_TEST_PASSWORD='pa"ss word' \
    OSTRIVEL_RTSP_TEST_RTMP_PORT="$rtmp_port" OSTRIVEL_RTSP_TEST_READY_FILE="$ready" OSTRIVEL_RTSP_TEST_HOLD_SECS=8 \
    "$tests_bin" --gtest_filter='RtspPull.Camera' >"$E2E_TMP/pull.$port.log" 2>&1 &
  pull_pid=$!
  track "$pull_pid"
  for ((i = 0; i < 250; i++)); do [ -f "$ready" ] && break; sleep 0.1; done
  [ -f "$ready" ] || fail "pull from port $port did not start: $(tail -20 "$E2E_TMP/pull.$port.log")"
  out="$(timeout 8 ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "rtmp://127.0.0.1:${rtmp_port}/live/camera" 2>&1)" ||
    fail "ffprobe over RTMP of the pulled camera: $out"
  echo "$out" | grep -q "^h264,320" || fail "pulled camera not H.264 320 wide: $out"
  echo "$out" | grep -q "^aac" || fail "pulled camera without AAC: $out"
  wait_exit "$pull_pid" 20
  [ "$EXIT_STATUS" -eq 0 ] || fail "pull run failed: $(tail -20 "$E2E_TMP/pull.$port.log")"
  grep -q "pa\"ss" "$E2E_TMP/pull.$port.log" && fail "password appears in the log"
done

OSTRIVEL_RTSP_TEST_CAMERA="rtsp://127.0.0.1:${digest_port}/cam" OSTRIVEL_RTSP_TEST_USER=cam OSTRIVEL_RTSP_TEST_PASSWORD=wrong \
  OSTRIVEL_RTSP_TEST_EXPECT="fail:RTSP puller error: Authentication failed" \
  timeout 20 "$tests_bin" --gtest_filter='RtspPull.Camera' >"$E2E_TMP/wrong.log" 2>&1 ||
  fail "wrong password not refused clearly: $(tail -20 "$E2E_TMP/wrong.log")"

echo "PASS"
