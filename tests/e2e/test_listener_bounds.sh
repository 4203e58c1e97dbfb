#!/usr/bin/env bash
# Every listener keeps the same bounds: the rows of tests/e2e/listener_bounds.py (HTTP, the room
# WebSocket, WS-FLV, RTMP, RTSP over TCP and its UDP pairs, SRT and its drop requests, SIP over UDP
# and TCP, GB28181 devices' own media, WebTransport, WHIP/WHEP, gRPC) run the same attacks at once
# against one server: a silent flood up to and past the cap (/api/ and an RTMP handshake answer
# within 1 s while it is held), a first message at one byte a second (closed by its deadline), a
# peer quiet after its handshake (closed by the idle close), and the server's RSS and descriptors
# back within 50 MB 30 s after the rows.
# The counts here are small; bench/listener_bounds.sh runs the same rows at the large ones.
source "$(dirname "$0")/lib.sh"
need_python_module yaml python3-yaml
need_python_module aiortc python3-aiortc
need_command srt-live-transmit srt-tools
need_command ffmpeg ffmpeg
tools_dir="$(dirname "$OSTRIVEL_BIN")"
[ -x "$tools_dir/quic_probe" ] && [ -x "$tools_dir/quic_flood" ] || skip "quic_probe and quic_flood not built beside the server"
ulimit -n "${BOUNDS_FDS:-16384}" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 4000 ] || skip "needs 4000 descriptors (ulimit -n is $(ulimit -n))"
scale="${BOUNDS_SCALE:-ci}"
# The allocator options in effect (jemalloc prints them at exit when asked): memory comes back
# only where freed pages are handed back.
echo "allocator: $(MALLOC_CONF=stats_print:true "$OSTRIVEL_BIN" --version 2>&1 |
  grep -E 'opt\.(background_thread|dirty_decay_ms|muzzy_decay_ms):' | tr -s ' \n' ' ' || echo "glibc's")"

E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
SIP_TCP_PORT="$(free_port)"
# A second SIP server, over TCP, beside the UDP one.
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$SIP_TCP_PORT" <<'PY'
import sys, yaml
path, port = sys.argv[1], int(sys.argv[2])
doc = yaml.safe_load(open(path))
doc["gb28181"]["sip"].append({"lan_ip": "127.0.0.1", "port": port, "network": "tcp"})
yaml.safe_dump(doc, open(path, "w"), sort_keys=False)
PY
env_lines="$(/usr/bin/python3 "$E2E_DIR/listener_bounds.py" configure "$E2E_TMP/config.yaml" "$scale")" || fail "configure"
while IFS= read -r line; do [ -n "$line" ] && export "${line?}"; done <<<"$env_lines"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 SIP TCP server listening" 10 || fail "SIP over TCP not listening"

# The stream the WS-FLV and RTSP rows play.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bounds" 170
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bounds" || fail "the test stream never became playable"

cat >"$E2E_TMP/ports.json" <<JSON
{"pid": $SERVER_PID, "http": $HTTP_PORT, "rtmp": $RTMP_PORT, "rtsp": $RTSP_PORT, "srt": $SRT_PORT,
 "sip_udp": $SIP_PORT, "sip_tcp": $SIP_TCP_PORT, "wt": $WT_PORT, "grpc": $GRPC_PORT,
 "tools": {"quic_flood": "$tools_dir/quic_flood", "quic_probe": "$tools_dir/quic_probe",
           "srt-live-transmit": "$(command -v srt-live-transmit)"}}
JSON
set +e
timeout "${BOUNDS_TIMEOUT:-160}" /usr/bin/python3 "$E2E_DIR/listener_bounds.py" run "$E2E_TMP/ports.json" "$scale" "$@"
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "listener bounds (status $rc)"
echo PASS
