#!/usr/bin/env bash
# GB28181 cameras whose Content-Length disagrees with what they send, over SIP/UDP: one whose
# REGISTER, Keepalive and Catalog announce 10 bytes fewer than their bodies, one 10 bytes more,
# and one whose Catalog of GB2312 names counts characters instead of bytes. Each is answered 200,
# registered, and its channels are listed whole (every channel, each name to its end).
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
peers="$(cd "$(dirname "$0")" && pwd)/peers"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
api="http://127.0.0.1:$HTTP_PORT/gb28181/api"

n=0
for mode in -10 10 chars; do
  n=$((n + 1))
  dev="3402000000132000058$n"
  timeout 30 "$PY" "$peers/gb_length_camera.py" "$SIP_PORT" "$dev" "$mode" --channels 4 >"$E2E_TMP/cam$n.out" 2>&1 ||
    fail "camera with Content-Length $mode: $(tr '\n' ' ' <"$E2E_TMP/cam$n.out")"
  echo "Content-Length $mode: $(tr '\n' ' ' <"$E2E_TMP/cam$n.out")"
  "$PY" - "$api" "$dev" "$mode" <<'PY' || fail "the device of Content-Length $mode"
import json, sys, time, urllib.request
api, dev, mode = sys.argv[1:4]
def get(path):
    with urllib.request.urlopen(api + path, timeout=5) as r:
        return json.loads(r.read().decode("utf-8"))
prefix = "\ufffd" * 4 + " " if mode == "chars" else ""
want = {"340200000013100%05d" % i: prefix + "camera %d" % i for i in range(1, 5)}
names = {}
for _ in range(50):  # the catalog is stored once its last item came
    chans = get("/devices/%s/channels" % dev)
    names = {c.get("channel_id", c.get("channelId", "")): c["name"] for c in (chans.get("data", chans) or [])}
    if names == want:
        break
    time.sleep(0.1)
devices = get("/devices")
registered = any(dev in json.dumps(d) for d in devices.get("data", devices) or [])
print("device %s: registered=%s channels=%s" % (dev, registered, sorted(names.values())))
sys.exit(0 if registered and names == want else 1)
PY
done
grep -q "Content-Length exceeds" "$E2E_TMP/server.log" && fail "a message was refused for its Content-Length"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
