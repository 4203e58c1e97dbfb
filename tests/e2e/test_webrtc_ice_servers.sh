#!/usr/bin/env bash
# ICE servers and the public address reach the transport: with a loopback STUN server among the
# `ice_servers` (it maps every asker to 127.0.0.2, as a NAT would), the server's ICE agent asks
# it for its reflexive address and the WHEP answer announces that address; with `public_ip` set,
# the answer announces the public address as a server-reflexive candidate beside each host
# candidate. The aiortc viewer plays in both cases.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 77; }

"$PY" "$(dirname "$0")/stun_responder.py" 127.0.0.2 "$E2E_TMP/stun.port" >"$E2E_TMP/stun-server.log" 2>&1 &
track $!
for _ in $(seq 50); do [ -s "$E2E_TMP/stun.port" ] && break; sleep 0.1; done
STUN_PORT="$(cat "$E2E_TMP/stun.port")"

run_case() {
  local name="$1" extra="$2"
  write_config "$E2E_TMP/$name.yaml"
  section_config "$E2E_TMP/$name.yaml" webrtc "$extra"
  start_server "$E2E_TMP/$name.yaml"
  publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" 30
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" 15 || fail "$name: RTMP stream not up"
  timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_client.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/$name" \
    "$E2E_TMP/$name.sdp" >"$E2E_TMP/$name.log" 2>&1 || { cat "$E2E_TMP/$name.log" >&2; fail "$name: viewer failed"; }
  grep -q "^VIDEO 640x360 " "$E2E_TMP/$name.log" || fail "$name: no decoded video: $(cat "$E2E_TMP/$name.log")"
  kill "$PUBLISH_PID" 2>/dev/null || true
  stop_server
}

run_case stun "  ice_servers:\n    - urls: [\"stun:127.0.0.1:${STUN_PORT}\"]\n"
# The agent asked the configured STUN server for its reflexive address and the answer announces
# what the server mapped it to, beside the host candidate it was learnt from.
grep -q "^ANSWERED" "$E2E_TMP/stun-server.log" || fail "the STUN server was never asked"
grep -q "^a=candidate:.* 127\.0\.0\.2 [0-9]* typ srflx raddr 127\.0\.0\.1 " "$E2E_TMP/stun.sdp" ||
  fail "no server-reflexive candidate: $(grep candidate "$E2E_TMP/stun.sdp")"

run_case public "  public_ip: \"127.0.0.3\"\n"
grep -q "WHEP using external/public IP 127.0.0.3 for stream live/public" "$E2E_TMP/server.log" || fail "no public IP log"
host="$(grep -c "^a=candidate:.* 127\.0\.0\.1 [0-9]* typ host" "$E2E_TMP/public.sdp")"
pub="$(grep -c "^a=candidate:.* 127\.0\.0\.3 [0-9]* typ srflx raddr 127\.0\.0\.1" "$E2E_TMP/public.sdp")"
[ "$host" -ge 1 ] && [ "$pub" = "$host" ] || fail "public candidates: $(grep candidate "$E2E_TMP/public.sdp")"
echo ok
