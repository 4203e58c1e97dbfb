#!/usr/bin/env bash
# The local device plugins in the real server on a host without cameras or sound cards: v4l2,
# alsa and homekit start, are listed as enabled, publish nothing, and stop with the server.
# Capture itself is covered in-process on the scripted V4L2/ALSA drivers (make test-devices runs
# real loopback devices).
source "$(dirname "$0")/lib.sh"
need_command curl curl

if compgen -G "/dev/video*" >/dev/null || compgen -G "/dev/snd/pcmC*" >/dev/null; then
  skip "this host has capture devices; the check needs a host without them"
fi

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<'YAML'
v4l2:
  enable: true
  auto_detect: true
alsa:
  enable: true
  auto_detect: true
  devices:
    - name: mic
      device: "hw:9,0"
      stream_path: live/mic
homekit:
  enable: true
  devices:
    - name: door
      ip: 127.0.0.1
      stream_path: live/door
      pairing_code: "031-45-154"
YAML
start_server "$cfg"
API="http://127.0.0.1:${HTTP_PORT}/api"

for line in "V4L2 plugin started" "Auto-detected 0 V4L2 devices" "ALSA plugin started" \
  "HomeKit plugin started in framework mode" "Plugin 'v4l2' started successfully" \
  "Plugin 'alsa' started successfully" "Plugin 'homekit' started successfully"; do
  wait_for_log "$E2E_TMP/server.log" "$line" 10 || fail "missing log line: $line"
done
# The configured card does not exist: its task says so once and ends.
wait_for_log "$E2E_TMP/server.log" "Capture device 'mic' error: internal error: Device not found: Device not found: hw:9,0" 10 ||
  fail "missing card not reported"
grep -q "031-45-154" "$E2E_TMP/server.log" && fail "the pairing code reached the log"

curl -s "$API/plugins" | /usr/bin/python3 -c '
import json, sys
p = {x["name"]: x for x in json.load(sys.stdin)["plugins"]}
for n in ("v4l2", "alsa", "homekit"):
    assert n in p and not p[n]["disabled"], (n, p.get(n))
' || fail "plugins not listed as enabled: $(curl -s "$API/plugins")"
count="$(curl -s "$API/streams" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])')"
[ "$count" = 0 ] || fail "streams published without devices: $(curl -s "$API/streams")"

stop_server TERM
for line in "V4L2 plugin stopped" "ALSA plugin stopped" "HomeKit plugin stopped"; do
  grep -q "$line" "$E2E_TMP/server.log" || fail "missing log line: $line"
done
echo "PASS: local device plugins"
