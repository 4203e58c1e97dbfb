#!/usr/bin/env bash
# A plugin whose port another socket holds (RTMP and RTSP over TCP, SRT over UDP) fails its start,
# and the failed start ends the process at once with status 1 after the ERROR line naming the
# plugin and its cause; no plugin starts after it and no shutdown sequence runs. WebTransport and
# the GB28181 SIP server bind in their server tasks: the task's ERROR line, and the server keeps
# running with the plugin shown failed.
source "$(dirname "$0")/lib.sh"

# <plugin> <tcp|udp> <name of the port variable> <the cause, after "Failed to start plugin '<plugin>': ">
cases=(
  "rtmp tcp RTMP_PORT io error: Failed to bind RTMP server to 127.0.0.1:{port}: "
  "rtsp tcp RTSP_PORT Failed to bind RTSP server to 127.0.0.1:{port}: "
  "srt udp SRT_PORT io error: "
)
# hold_port <tcp|udp> <port>: a plain socket (no port sharing) holds the port; sets holder.
hold_port() {
  /usr/bin/python3 -c '
import socket, sys, time
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", int(sys.argv[2])))
if kind == socket.SOCK_STREAM:
    s.listen(1)
print("held", flush=True)
time.sleep(60)' "$1" "$2" >"$E2E_TMP/holder.log" 2>&1 &
  holder=$!
  track "$holder"
  wait_for_log "$E2E_TMP/holder.log" "held" 10 || fail "port holder did not start"
}
release_port() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}
for c in "${cases[@]}"; do
  read -r plugin kind var cause <<<"$c"
  write_config "$E2E_TMP/config.yaml"
  port="${!var}"
  cause="${cause//\{port\}/$port}"
  hold_port "$kind" "$port"
  run_to_failed_start "$E2E_TMP/config.yaml" "$plugin"
  grep "Failed to start plugin '$plugin': " "$E2E_TMP/server.log" | grep -qF -- "$cause" ||
    fail "$plugin: the ERROR line does not give the cause '$cause': $(grep "Failed to start plugin" "$E2E_TMP/server.log")"
  release_port
done

# Listeners bound by a server task after a start that succeeded: the task's ERROR line, and the
# server goes on, answering, with the plugin shown failed (off, that line its reason).
# <plugin> <tcp|udp> <name of the port variable> <the task's ERROR line, up to the OS's cause>
running=(
  "webtransport udp WT_PORT WebTransport server error: internal error: Failed to create endpoint: "
)
for c in "${running[@]}"; do
  read -r plugin kind var line <<<"$c"
  write_config "$E2E_TMP/config.yaml"
  hold_port "$kind" "${!var}"
  start_server "$E2E_TMP/config.yaml"
  wait_for_log "$E2E_TMP/server.log" "$line" 10 || fail "$plugin: no '$line' line: $(grep -i error "$E2E_TMP/server.log")"
  sleep 0.5
  kill -0 "$SERVER_PID" 2>/dev/null || fail "$plugin: the server ended"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/")" = 200 ] ||
    fail "$plugin: /api/ does not answer 200"
  curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/plugins" >"$E2E_TMP/plugins.json"
  curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/healthcheck" >"$E2E_TMP/health.json"
  /usr/bin/python3 -c '
import json, sys
name, line = sys.argv[3], sys.argv[4]
plugins = {p["name"]: p for p in json.load(open(sys.argv[1]))["plugins"]}
health = json.load(open(sys.argv[2]))
assert plugins[name]["disabled"] is True, plugins[name]
disabled = {p["name"]: p["disableReason"] for p in health["disabledPlugins"]}
assert name not in {p["name"] for p in health["enabledPlugins"]}, health["enabledPlugins"]
assert disabled.get(name, "").startswith(line), disabled
assert all(l["status"] == "failed" for l in health["listeners"] if l["name"] == name.upper()), health["listeners"]
' "$E2E_TMP/plugins.json" "$E2E_TMP/health.json" "$plugin" "$line" ||
    fail "$plugin: not shown failed: $(cat "$E2E_TMP/plugins.json") $(cat "$E2E_TMP/health.json")"
  stop_server
  [ "$SERVER_STATUS" = 0 ] || fail "$plugin: exit status $SERVER_STATUS at SIGTERM"
  release_port
done

# A plain UDP socket holds the SIP port: the SIP server's task ends with its error line, the
# process keeps running, the API answers and reports gb28181 failed with that line.
write_config "$E2E_TMP/config.yaml"
hold_port udp "$SIP_PORT"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 SIP server #0 error: network error: Failed to bind UDP socket to 127.0.0.1:${SIP_PORT}: " 10 ||
  fail "gb28181: no error line for the SIP server"
grep -q "Failed to start plugin" "$E2E_TMP/server.log" && fail "gb28181: a start reported failed"
sleep 1
kill -0 "$SERVER_PID" 2>/dev/null || fail "gb28181: the server ended"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/")" = 200 ] || fail "gb28181: /api/ did not answer 200"
curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/plugins" >"$E2E_TMP/plugins.json"
curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/healthcheck" >"$E2E_TMP/health.json"
/usr/bin/python3 -c '
import json, sys
plugins = {p["name"]: p for p in json.load(open(sys.argv[1]))["plugins"]}
health = json.load(open(sys.argv[2]))
assert plugins["gb28181"]["disabled"] is True, plugins["gb28181"]
assert plugins["rtmp"]["disabled"] is False, plugins["rtmp"]
disabled = {p["name"]: p["disableReason"] for p in health["disabledPlugins"]}
assert disabled.get("gb28181", "").startswith("GB28181 SIP server #0 error: "), disabled
assert "gb28181" not in {p["name"] for p in health["enabledPlugins"]}
' "$E2E_TMP/plugins.json" "$E2E_TMP/health.json" || fail "gb28181: not shown failed: $(cat "$E2E_TMP/plugins.json")"
# The other listeners serve on: an RTMP handshake's first bytes are taken.
/usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"\x03" + bytes(1536))
assert len(s.recv(1)) == 1' "$RTMP_PORT" || fail "gb28181: RTMP does not answer"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "gb28181: exit status $SERVER_STATUS after a stop"
release_port

echo "PASS"
