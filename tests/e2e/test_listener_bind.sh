#!/usr/bin/env bash
# One rule for every listener: a plugin whose port another socket holds (RTMP and RTSP over TCP,
# SRT, the GB28181 SIP server and WebTransport over UDP) fails its start, and the failed start
# ends the process at once with status 1 after the ERROR line naming the plugin and its cause;
# no plugin starts after it and no shutdown sequence runs.
source "$(dirname "$0")/lib.sh"

# <plugin> <tcp|udp> <name of the port variable> <the cause, after "Failed to start plugin '<plugin>': ">
cases=(
  "rtmp tcp RTMP_PORT io error: Failed to bind RTMP server to 127.0.0.1:{port}: "
  "rtsp tcp RTSP_PORT Failed to bind RTSP server to 127.0.0.1:{port}: "
  "srt udp SRT_PORT io error: "
  "gb28181 udp SIP_PORT io error: Failed to bind UDP socket to 127.0.0.1:{port}: "
  "webtransport udp WT_PORT io error: Failed to create endpoint: "
)
for c in "${cases[@]}"; do
  read -r plugin kind var cause <<<"$c"
  write_config "$E2E_TMP/config.yaml"
  port="${!var}"
  cause="${cause//\{port\}/$port}"
  # A plain socket (no port sharing) holds the port.
  /usr/bin/python3 -c '
import socket, sys, time
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", int(sys.argv[2])))
if kind == socket.SOCK_STREAM:
    s.listen(1)
print("held", flush=True)
time.sleep(60)' "$kind" "$port" >"$E2E_TMP/holder.log" 2>&1 &
  holder=$!
  track "$holder"
  wait_for_log "$E2E_TMP/holder.log" "held" 10 || fail "$plugin: port holder did not start"
  run_to_failed_start "$E2E_TMP/config.yaml" "$plugin"
  grep "Failed to start plugin '$plugin': " "$E2E_TMP/server.log" | grep -qF -- "$cause" ||
    fail "$plugin: the ERROR line does not give the cause '$cause': $(grep "Failed to start plugin" "$E2E_TMP/server.log")"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
done

echo "PASS"
