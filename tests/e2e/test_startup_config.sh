#!/usr/bin/env bash
# Configuration file search order, a malformed candidate, and the defaults message.
source "$(dirname "$0")/lib.sh"

run_dir() {
  # run_dir <dir> <file>: starts the server without -c in <dir>, where it should load <file>,
  # waits for the start line, stops it.
  local dir="$1"
  check_listeners "$dir/$2"
  (cd "$dir" && exec "$OSTRIVEL_BIN" >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
  track "$SERVER_PID"
  wait_for_log "$dir/server.log" "Server started. Press Ctrl+C to stop." 30 || { cat "$dir/server.log" >&2; fail "server in $dir did not start"; }
  check_bound_ports "$SERVER_PID"
  stop_server TERM
  [ "$SERVER_STATUS" -eq 0 ] || fail "server in $dir exited $SERVER_STATUS"
}

config_text() {
  cat <<YAML
global:
  log_level: $2
  http:
    listen_addr: "127.0.0.1:$1"
  db:
    dsn: ""
gb28181:
  sip:
    - lan_ip: "127.0.0.1"
      port: $(free_udp_port)
onvif:
  discover_interval: 0
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
rtsp:
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
srt:
  listen_addr: "127.0.0.1:$(free_udp_port)"
rtmp:
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
webtransport:
  listen_addr: "127.0.0.1:$(free_udp_port)"
YAML
}

# config.yaml absent, config.yml present: config.yml wins over ostrivel.yaml.
d1="$E2E_TMP/one"; mkdir -p "$d1"
config_text "$(free_port)" debug >"$d1/config.yml"
config_text "$(free_port)" error >"$d1/ostrivel.yaml"
run_dir "$d1" config.yml
grep -q "Loaded configuration from config.yml" "$d1/server.log" || fail "config.yml not loaded"
grep -q "Log level: debug" "$d1/server.log" || fail "log level of config.yml not used"
grep -qF "ostrivel.yaml" "$d1/server.log" && fail "ostrivel.yaml was looked at"

# A malformed config.yaml is reported, then ostrivel.yaml is loaded.
d2="$E2E_TMP/two"; mkdir -p "$d2"
printf 'global: [unclosed\n' >"$d2/config.yaml"
config_text "$(free_port)" DEBUG >"$d2/ostrivel.yaml"
run_dir "$d2" ostrivel.yaml
grep -q "Failed to load config.yaml: YAML parse error: " "$d2/server.log" || fail "malformed file not reported"
grep -q "Loaded configuration from ostrivel.yaml" "$d2/server.log" || fail "ostrivel.yaml not loaded"
grep -q "Log level: DEBUG" "$d2/server.log" || fail "the configured level text is not shown as written"
grep -qE "^[^ ]+ +debug " "$d2/server.log" && fail "DEBUG in capitals must mean info"

# Without any file: the defaults message and the default HTTP address. Every listener is then on
# its default port, so the server runs in a network namespace of its own, where those ports are
# its alone and nothing reaches another machine.
d3="$E2E_TMP/three"; mkdir -p "$d3"
if [ "$(id -u)" = 0 ]; then netns=(unshare --net); else netns=(unshare --user --map-root-user --net); fi
"${netns[@]}" true 2>/dev/null || skip "no network namespace for the run with every default (${netns[*]} failed)"
(cd "$d3" && exec "${netns[@]}" "$OSTRIVEL_BIN" >"$d3/server.log" 2>&1) &
SERVER_PID=$!
track "$SERVER_PID"
wait_for_log "$d3/server.log" "No configuration file found, using defaults" 20 || fail "no defaults message"
wait_for_log "$d3/server.log" "HTTP server configured on 0.0.0.0:8180" 20 || fail "default HTTP address not used"
stop_server TERM
echo "ok"
