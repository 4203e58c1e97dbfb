#!/usr/bin/env bash
# One value that does not read takes its default alone: with a wrong-typed value in a section, every
# listener still opens on the address the file names, and one WARN names the field. The server runs
# in a network namespace of its own, so that a listener that fell back to its default address would
# show there and reach nothing outside.
# Then a UDP port range whose minimum is above its maximum stops the start, named.
source "$(dirname "$0")/lib.sh"

need_command ss "iproute2"
need_command nsenter "util-linux"
[ "$(id -u)" = 0 ] || skip "entering the server's network namespace needs root"
unshare --net true 2>/dev/null || skip "no network namespace (unshare --net failed)"

# run_in_netns <config> <log>: starts the server in a namespace with only loopback; sets SERVER_PID.
run_in_netns() {
  : >"$2"
  (cd "$E2E_TMP" && exec unshare --net sh -c 'ip link set lo up && exec "$0" -c "$1"' "$OSTRIVEL_BIN" "$1" >"$2" 2>&1) &
  SERVER_PID=$!
  track "$SERVER_PID"
}

# section | the wrong-typed line | the field the WARN names
CASES=(
  'global|  pulse_interval: "often"|pulse_interval'
  'rtmp|  chunk_size: "big"|chunk_size'
  'rtsp|  max_connections: "x"|max_connections'
  'srt|  max_connections: [1]|max_connections'
  'webtransport|  max_streams: "lots"|max_streams'
  'gb28181|  rtp_port_min: "low"|rtp_port_min'
  'webrtc|  pli_interval: "often"|pli_interval'
  'rtmp|  ChunkSize: true|ChunkSize'
)

for case in "${CASES[@]}"; do
  IFS='|' read -r section line field <<<"$case"
  cfg="$E2E_TMP/config-$section.yaml"
  log="$E2E_TMP/server-$section.log"
  write_config "$cfg"
  section_config "$cfg" "$section" "$line"
  check_listeners "$cfg"
  run_in_netns "$cfg" "$log"
  wait_for_log "$log" "Server started. Press Ctrl+C to stop." 30 || { tail -n 30 "$log" >&2; fail "$section: no start"; }
  ss -H -lntu -N "/proc/$SERVER_PID/ns/net" >/dev/null 2>&1 && ssin=(ss -N "/proc/$SERVER_PID/ns/net") \
    || ssin=(nsenter --net="/proc/$SERVER_PID/ns/net" ss)
  "${ssin[@]}" -H -lntup >"$E2E_TMP/ss-$section.txt"
  # Every socket the server listens on, and each one the file names, on loopback.
  bad="$(awk '{ print $1, $5 }' "$E2E_TMP/ss-$section.txt" | grep -vE ' (127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):[0-9]+$' || true)"
  [ -z "$bad" ] || { cat "$E2E_TMP/ss-$section.txt" >&2; fail "$section: a listener off the named address: $bad"; }
  for want in "tcp 127.0.0.1:$HTTP_PORT" "tcp 127.0.0.1:$RTMP_PORT" "tcp 127.0.0.1:$RTSP_PORT" \
              "udp 127.0.0.1:$SRT_PORT" "udp 127.0.0.1:$SIP_PORT" "udp 127.0.0.1:$WT_PORT"; do
    awk '{ print $1, $5 }' "$E2E_TMP/ss-$section.txt" | grep -qxF "$want" \
      || { cat "$E2E_TMP/ss-$section.txt" >&2; fail "$section: nothing on $want"; }
  done
  # One WARN names the field, and nothing else calls the section unreadable.
  n="$(grep -cF "The value of \`$field\` in section '$section' does not read" "$log" || true)"
  [ "$n" = 1 ] || { grep -E "does not read|refused|breaks its schema" "$log" >&2; fail "$section: $n warnings naming $field"; }
  others="$(grep -E "does not read|is refused by the plugin|breaks its schema|defaults for the whole section|ignored, using" "$log" | grep -vF "\`$field\`" || true)"
  [ -z "$others" ] || fail "$section: other complaints: $others"
  stop_server TERM
  [ "$SERVER_STATUS" -eq 0 ] || fail "$section: server exited $SERVER_STATUS"
done

# An empty UDP port range: the start names it and ends, with nothing listening on RTSP.
cfg="$E2E_TMP/config-range.yaml"
log="$E2E_TMP/server-range.log"
write_config "$cfg"
section_config "$cfg" rtsp '  udp_port_min: 26000\n  udp_port_max: 25199'
run_in_netns "$cfg" "$log"
for ((i = 0; i < 300; i++)); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SERVER_PID" 2>/dev/null && fail "the server runs with an empty UDP port range"
set +e; wait "$SERVER_PID"; status=$?; set -e
[ "$status" = 1 ] || fail "an empty UDP port range: exit status $status"
grep -F "Failed to start plugin 'rtsp'" "$log" | grep -qF '`udp_port_min`' || { tail -n 20 "$log" >&2; fail "the start does not name the range"; }
grep -qF "RTSP server listening" "$log" && fail "RTSP listened with an empty UDP port range"
echo "ok"
