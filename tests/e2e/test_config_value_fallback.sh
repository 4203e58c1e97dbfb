#!/usr/bin/env bash
# One value that does not read takes its default alone: with a wrong-typed value in a section, every
# listener still opens on the address the file names, and one WARN names the field. The server runs
# in a network namespace of its own, so that a listener that fell back to its default address would
# show there and reach nothing outside.
# A listen address that does not read keeps its plugin off, named, rather than take its default;
# a UDP port range whose minimum is above its maximum stops the start, named. A section that is no
# mapping at all keeps a plugin with a listener off, the SIP server's too (its address is a `lan_ip`
# and a `port`), and a save of one is refused.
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
  'rtsp|  publish: {max_count: "lots"}|publish.max_count'
)

# listening <name>: the sockets the server listens on, as "<tcp|udp> <address>", into $E2E_TMP/ss-<name>.txt.
listening() {
  nsenter --net="/proc/$SERVER_PID/ns/net" ss -H -lntu | awk '{ print $1, $5 }' >"$E2E_TMP/ss-$1.txt"
}

k=0
for case in "${CASES[@]}"; do
  IFS='|' read -r section line field <<<"$case"
  k=$((k + 1))
  cfg="$E2E_TMP/config-$k.yaml"
  log="$E2E_TMP/server-$k.log"
  write_config "$cfg"
  section_config "$cfg" "$section" "$line"
  check_listeners "$cfg"
  run_in_netns "$cfg" "$log"
  wait_for_log "$log" "Server started. Press Ctrl+C to stop." 30 || { tail -n 30 "$log" >&2; fail "$section: no start"; }
  listening "$k"
  # Every socket the server listens on, and each one the file names, on loopback.
  bad="$(grep -vE ' (127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):[0-9]+$' "$E2E_TMP/ss-$k.txt" || true)"
  [ -z "$bad" ] || { cat "$E2E_TMP/ss-$k.txt" >&2; fail "$section: a listener off the named address: $bad"; }
  for want in "tcp 127.0.0.1:$HTTP_PORT" "tcp 127.0.0.1:$RTMP_PORT" "tcp 127.0.0.1:$RTSP_PORT" \
              "udp 127.0.0.1:$SRT_PORT" "udp 127.0.0.1:$SIP_PORT" "udp 127.0.0.1:$WT_PORT"; do
    grep -qxF "$want" "$E2E_TMP/ss-$k.txt" || { cat "$E2E_TMP/ss-$k.txt" >&2; fail "$section: nothing on $want"; }
  done
  # One WARN names the field, and nothing else calls the section unreadable.
  n="$(grep -cF "The value of \`$field\` in section '$section' does not read" "$log" || true)"
  [ "$n" = 1 ] || { grep -E "does not read|refused|breaks its schema" "$log" >&2; fail "$section: $n warnings naming $field"; }
  others="$(grep -E "does not read|is refused by the plugin|breaks its schema|defaults for the whole section|ignored, using|Failed to initialize plugin" "$log" | grep -vF "\`$field\`" || true)"
  [ -z "$others" ] || fail "$section: other complaints: $others"
  stop_server TERM
  [ "$SERVER_STATUS" -eq 0 ] || fail "$section: server exited $SERVER_STATUS"
done

# The sections of the plugins without a listener of their own, each with a value that does not read,
# in one start: one WARN for each, and every listener where the file puts it.
cfg="$E2E_TMP/config-others.yaml"
log="$E2E_TMP/server-others.log"
write_config "$cfg"
cat >>"$cfg" <<'YAML'
flv:
  buffer_size: "huge"
hls:
  max_segments: "many"
snap:
  quality: "best"
logrotate:
  max_files: [7]
YAML
check_listeners "$cfg"
run_in_netns "$cfg" "$log"
wait_for_log "$log" "Server started. Press Ctrl+C to stop." 30 || { tail -n 30 "$log" >&2; fail "others: no start"; }
listening others
bad="$(grep -vE ' (127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):[0-9]+$' "$E2E_TMP/ss-others.txt" || true)"
[ -z "$bad" ] || { cat "$E2E_TMP/ss-others.txt" >&2; fail "others: a listener off the named address: $bad"; }
grep -qxF "tcp 127.0.0.1:$HTTP_PORT" "$E2E_TMP/ss-others.txt" || fail "others: nothing on the HTTP address"
for pair in flv:buffer_size hls:max_segments snap:quality logrotate:max_files; do
  n="$(grep -cF "The value of \`${pair#*:}\` in section '${pair%%:*}' does not read" "$log" || true)"
  [ "$n" = 1 ] || { grep -E "does not read|refused|breaks its schema" "$log" >&2; fail "others: $n warnings for $pair"; }
done
grep -E "Failed to initialize plugin|defaults for the whole section" "$log" && fail "others: a plugin fell back whole or stayed off"
# A save of an empty RTSP UDP port range is refused, and nothing of it is in force.
in_ns() { nsenter --net="/proc/$SERVER_PID/ns/net" "$@"; }
code="$(in_ns curl -s -o "$E2E_TMP/range-save.json" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -d '{"config":{"udp_port_min":26000,"udp_port_max":25199}}' "http://127.0.0.1:$HTTP_PORT/api/config/rtsp")"
[ "$code" = 400 ] || fail "others: an empty UDP port range saved ($code: $(cat "$E2E_TMP/range-save.json"))"
in_ns curl -sf "http://127.0.0.1:$HTTP_PORT/api/config/rtsp" >"$E2E_TMP/rtsp-config.json" || fail "others: no RTSP configuration"
/usr/bin/python3 - "$E2E_TMP/rtsp-config.json" <<'PY' || fail "others: the refused range is in force"
import json, sys
c = json.load(open(sys.argv[1]))["config"]
sys.exit(0 if c.get("udp_port_min") != 26000 and c.get("udp_port_max") != 25199 else 1)
PY
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "others: server exited $SERVER_STATUS"

# A listen address that does not read: RTMP stays off, named, and nothing listens where its default
# would have put it; every other listener opens where the file says.
cfg="$E2E_TMP/config-addr.yaml"
log="$E2E_TMP/server-addr.log"
write_config "$cfg"
sed -i "s/listen_addr: \"127.0.0.1:${RTMP_PORT}\"/listen_addr: ${RTMP_PORT}/" "$cfg"
grep -qE "^    listen_addr: ${RTMP_PORT}\$" "$cfg" || fail "the RTMP address was not rewritten"
check_listeners "$cfg"
run_in_netns "$cfg" "$log"
wait_for_log "$log" "Server started. Press Ctrl+C to stop." 30 || { tail -n 30 "$log" >&2; fail "addr: no start"; }
listening addr
grep -qF "Failed to initialize plugin 'rtmp': the value of \`tcp.listen_addr\` in section 'rtmp' does not read" "$log" \
  || { tail -n 30 "$log" >&2; fail "addr: RTMP's refusal is not named"; }
bad="$(grep -vE ' (127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):[0-9]+$' "$E2E_TMP/ss-addr.txt" || true)"
[ -z "$bad" ] || { cat "$E2E_TMP/ss-addr.txt" >&2; fail "addr: a listener off the named address: $bad"; }
grep -qE ":(1935|${RTMP_PORT})\$" "$E2E_TMP/ss-addr.txt" && { cat "$E2E_TMP/ss-addr.txt" >&2; fail "addr: RTMP listens"; }
for want in "tcp 127.0.0.1:$HTTP_PORT" "tcp 127.0.0.1:$RTSP_PORT" "udp 127.0.0.1:$SRT_PORT"; do
  grep -qxF "$want" "$E2E_TMP/ss-addr.txt" || { cat "$E2E_TMP/ss-addr.txt" >&2; fail "addr: nothing on $want"; }
done
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "addr: server exited $SERVER_STATUS"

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

# A section that is no mapping: GB28181 stays off, named, with nothing on the SIP port of its
# defaults; a save of such a section for a plugin with a listener is refused and nothing is stored.
cfg="$E2E_TMP/config-text.yaml"
log="$E2E_TMP/server-text.log"
write_config "$cfg"
/usr/bin/python3 - "$cfg" <<'PY'
import re, sys
p = sys.argv[1]
s = re.sub(r"(?m)^gb28181:\n(?:[ -].*\n)+", 'gb28181: "x"\n', open(p).read())
open(p, "w").write(s)
PY
grep -qx 'gb28181: "x"' "$cfg" || fail "text: the GB28181 section was not rewritten"
run_in_netns "$cfg" "$log"
wait_for_log "$log" "Server started. Press Ctrl+C to stop." 30 || { tail -n 30 "$log" >&2; fail "text: no start"; }
listening text
grep -qF "Failed to initialize plugin 'gb28181': section 'gb28181' does not read" "$log" \
  || { tail -n 30 "$log" >&2; fail "text: GB28181's refusal is not named"; }
sip_default_port=5060  # what GB28181's defaults would have opened
grep -qE "^udp .*:${sip_default_port}\$" "$E2E_TMP/ss-text.txt" && { cat "$E2E_TMP/ss-text.txt" >&2; fail "text: SIP on its default port"; }
for name in rtmp gb28181 webrtc; do
  code="$(in_ns curl -s -o "$E2E_TMP/text-save.json" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
    -d '{"config":"x","persistent":true}' "http://127.0.0.1:$HTTP_PORT/api/config/$name")"
  [ "$code" = 400 ] || fail "text: a $name section of one text saved ($code: $(cat "$E2E_TMP/text-save.json"))"
done
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "text: server exited $SERVER_STATUS"
stored="$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_items WHERE config_key IN ('plugin.rtmp', 'plugin.gb28181', 'plugin.webrtc');")"
[ "$stored" = 0 ] || fail "text: $stored refused sections stored"
echo "ok"
