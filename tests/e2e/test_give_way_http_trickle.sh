#!/usr/bin/env bash
# A full HTTP door gives way from the address holding the most, bodies that trickle first: 11
# addresses hold a cap of 300 with bodies sent a byte a second, each ending with the next
# pipelined head, while curl (`GET /api/`, the admin's configuration save with the login on),
# ffprobe over HTTP-FLV and an HLS playlist fetch from other addresses are answered within 2 s,
# 10 of 10, and the save is stored. See give_way.py (http_trickle).
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_command sqlite3 sqlite3
ulimit -n 4096 2>/dev/null || true

HTTP_CAP=300
pass="e2e-trickle-pass-5521"
write_config "$E2E_TMP/config.yaml"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
export OSTRIVEL_HTTP_MAX_CONNECTIONS=$HTTP_CAP
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/trickle" 150
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/trickle" || fail "the test stream never became playable"
for ((i = 0; i < 200; i++)); do
  curl -s --max-time 2 "$base/hls/live/trickle/index.m3u8" | grep -q '\.ts$' && break
  sleep 0.1
done
curl -s --max-time 2 "$base/hls/live/trickle/index.m3u8" | grep -q '\.ts$' || fail "no HLS playlist with a segment"

cat >"$E2E_TMP/ports.json" <<JSON
{"http": $HTTP_PORT, "http_cap": $HTTP_CAP, "rtmp": $RTMP_PORT, "admin_pass": "$pass",
 "flv_url": "$base/flv/live/trickle.flv", "hls_url": "$base/hls/live/trickle/index.m3u8", "db": "$E2E_TMP/test.db"}
JSON
set +e
(cd "$E2E_DIR" && timeout 150 /usr/bin/python3 give_way.py "$E2E_TMP/ports.json" http_trickle)
rc=$?
set -e
[ -z "${GIVE_WAY_LOG:-}" ] || cp "$E2E_TMP/server.log" "$GIVE_WAY_LOG"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "HTTP trickle give way (status $rc)"
grep -q "HTTP connection limit of $HTTP_CAP reached, closing the oldest idle connection of 127.0.11." "$E2E_TMP/server.log" ||
  fail "no trickling connection gave way"
echo PASS
