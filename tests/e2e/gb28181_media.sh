# Helpers for the GB28181 media tests (sourced after lib.sh): a server with the GB28181 plugin,
# a sipp camera that registers and answers the INVITE, and the Python RTP sender.
GB_DEVICE=34020000001320000001
GB_CHANNEL=34020000001320000001
GB_PEERS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/peers"

need_command sipp sip-tester

# gb_server <media_transport>: config and start; the SIP server is on SIP_PORT (write_config).
gb_server() {
  local transport="$1" base
  write_config "$E2E_TMP/ostrivel.yaml"
  base=$(( 30000 + (RANDOM % 1500) * 20 ))
  section_config "$E2E_TMP/ostrivel.yaml" gb28181 "  enable: true
  rtp_port_min: ${base}
  rtp_port_max: $((base + 19))
  heartbeat_timeout: 60
  media_transport: ${transport}
  download_storage_path: \"${E2E_TMP}/downloads\""
  start_server "$E2E_TMP/ostrivel.yaml"
}

# gb_camera <media_proto> <devport> <setup_line>: the sipp camera registers and stays 40 s; its SDP
# names GB_MEDIA_IP (127.0.0.1 unless set) as the media address.
gb_camera() {
  local proto="$1" devport="$2" setup="$3"
  (cd "$E2E_TMP" && exec timeout 50 sipp "127.0.0.1:${SIP_PORT}" -sf "$GB_PEERS/gb_device.xml" -oocsf "$GB_PEERS/gb_answer.xml" \
    -i 127.0.0.1 -p "$(free_udp_port)" -m 1 -t u1 -nostdin -timeout 45s \
    -key device "$GB_DEVICE" -key portfile "$E2E_TMP/invite_port" \
    -key media_proto "$proto" -key sdp_host "${GB_MEDIA_IP:-127.0.0.1}" -key devport "$devport" -key setup_line "$setup" >"$E2E_TMP/sipp.out" 2>&1) &
  SIPP_PID=$!
  track "$SIPP_PID"
  wait_for_log "$E2E_TMP/server.log" "with CmdType: 'Keepalive'" 15 || fail "camera never registered: $(tail -5 "$E2E_TMP/sipp.out")"
}

# gb_live_start: asks for the camera's live video; waits for the INVITE's media port (GB_PORT).
gb_live_start() {
  local i code
  code="$(curl -s -o "$E2E_TMP/live.json" -w '%{http_code}' --max-time 10 -X POST -H 'Content-Type: application/json' \
    -d "{\"channelId\":\"${GB_CHANNEL}\"}" "http://127.0.0.1:${HTTP_PORT}/gb28181/api/devices/${GB_DEVICE}/live/start")"
  [ "$code" = 200 ] || fail "live start answered $code: $(cat "$E2E_TMP/live.json")"
  for ((i = 0; i < 100; i++)); do
    [ -s "$E2E_TMP/invite_port" ] && break
    sleep 0.1
  done
  GB_PORT="$(cat "$E2E_TMP/invite_port" 2>/dev/null || true)"
  [ -n "$GB_PORT" ] || fail "the camera saw no INVITE"
  wait_for_log "$E2E_TMP/server.log" "Session established" 10 || fail "INVITE answer not taken"
}

# gb_send <mode> <port> <sender args...>: the camera's media, in the background.
gb_send() {
  local mode="$1" port="$2"; shift 2
  python3 "$GB_PEERS/gb_ps_sender.py" --mode "$mode" --port "$port" "$@" >"$E2E_TMP/sender.log" 2>&1 &
  SENDER_PID=$!
  track "$SENDER_PID"
}

# gb_check_play <codec> <probe fields...>: ffprobe over each player protocol of GB_PLAYERS
# (default: HTTP-FLV and RTMP) shows the codec and fields; ffmpeg decodes 3 s without a word.
gb_check_play() {
  local want="$1"; shift
  local -A urls=(
    [flv]="http://127.0.0.1:${HTTP_PORT}/flv/gb28181/${GB_DEVICE}/${GB_CHANNEL}.flv"
    [rtmp]="rtmp://127.0.0.1:${RTMP_PORT}/gb28181/${GB_DEVICE}/${GB_CHANNEL}"
    [rtsp]="rtsp://127.0.0.1:${RTSP_PORT}/gb28181/${GB_DEVICE}/${GB_CHANNEL}"
  )
  local url out f p
  for p in ${GB_PLAYERS:-flv rtmp}; do
    url="${urls[$p]}"
    [ -z "${GB_KEEP_LOGS:-}" ] || echo "$(date +%T.%N) checking $url" >&2
    out=""
    for ((i = 0; i < 8; i++)); do
      out="$(timeout 10 ffprobe -v error -show_streams "$url" 2>"$E2E_TMP/probe.err")" && echo "$out" | grep -q "codec_name=${want}" && break
      sleep 1
    done
    echo "$out" | grep -q "codec_name=${want}" || fail "no ${want} at $url: $(cat "$E2E_TMP/probe.err")"
    for f in "$@"; do
      echo "$out" | grep -qx -- "$f" || fail "$url: expected $f in: $(echo "$out" | grep -E 'codec_name|width|height|sample_rate|channels')"
    done
    timeout 15 ffmpeg -nostdin -v error -i "$url" -t 3 -f null - >"$E2E_TMP/decode.out" 2>&1 || fail "ffmpeg could not play $url (status $?)"
    [ ! -s "$E2E_TMP/decode.out" ] || fail "ffmpeg complained about $url: $(head -5 "$E2E_TMP/decode.out")"
  done
}
# With GB_KEEP_LOGS=dir the logs of a failed run are kept there.
if [ -n "${GB_KEEP_LOGS:-}" ]; then
  gb_keep() { mkdir -p "$GB_KEEP_LOGS"; cp "$E2E_TMP"/*.log "$E2E_TMP"/*.out "$GB_KEEP_LOGS"/ 2>/dev/null || true; }
  trap 'gb_keep; e2e_cleanup' EXIT
fi

# gb_recorder <ps seconds> [yaml lines for the gb28181 section]: a server with the plugin on a
# free SIP port and a sipp camera that keeps its registration and answers record queries,
# playbacks and downloads; "$E2E_TMP/v.ps" holds that many seconds of ffmpeg's program stream.
# Sets SIP_PORT, api, dev, chan and peers.
gb_recorder() {
  local secs="$1" extra="${2:-}"
  write_config "$E2E_TMP/config.yaml"
  section_config "$E2E_TMP/config.yaml" gb28181 "  download_storage_path: \"$E2E_TMP/downloads\"\n$extra"
  ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t "$secs" -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps" ||
    fail "ffmpeg could not make the PS file"
  export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
  start_server "$E2E_TMP/config.yaml"
  wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
  peers="$GB_PEERS"
  api="http://127.0.0.1:$HTTP_PORT/gb28181/api"
  dev=34020000001320000001
  chan=34020000001310000001
  (cd "$E2E_TMP" && exec timeout 50 sipp "127.0.0.1:$SIP_PORT" -sf "$peers/gb28181_stay.xml" -oocsf "$peers/gb28181_recorder.xml" \
    -i 127.0.0.1 -p 0 -m 1 -nostdin -t u1 -trace_msg -message_file "$E2E_TMP/sipp_msgs.log" >"$E2E_TMP/sipp.out" 2>&1) &
  track $!
  wait_for_log "$E2E_TMP/server.log" "Device $dev registered successfully" 10 || fail "camera did not register: $(tail -5 "$E2E_TMP/sipp.out")"
}
