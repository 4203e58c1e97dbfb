#!/usr/bin/env bash
# GB28181 text that is not UTF-8, as a GB2312 camera (or a hostile peer) sends it: a Python camera
# over SIP/UDP registers and sends one Catalog whose names are GB18030 ("中中" as D6 D0 D6 D0),
# 0xFF bytes, cut mid-character, an overlong '/', a surrogate character reference and 400 bytes of
# GB18030; then 200 MESSAGEs of CmdTypes Zz0 .. Zz199, REGISTERs whose headers carry bytes
# 0x80-0xFF, overlong forms and NULs, and requests from a device id of invalid UTF-8.
# /gb28181/api/devices and its channels answer 200 with the names read as U+FFFD (the rows hold
# UTF-8, a name at most 256 bytes cut on a character), a row an older build wrote with raw bytes
# reads the same way, the CmdTypes write one line, and an RTMP reader of the camera's INVITE gets
# frames.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command sqlite3 sqlite3
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
peers="$(cd "$(dirname "$0")" && pwd)/peers"
dev=34020000001320000471
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 30 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps" ||
  fail "ffmpeg could not make the PS file"
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
api="http://127.0.0.1:$HTTP_PORT/gb28181/api"

timeout 90 "$PY" "$peers/gb_text_camera.py" udp "$SIP_PORT" "$HTTP_PORT" "$dev" --catalog --cmd-flood 200 --hostile \
  --live "$E2E_TMP/v.ps" --hold 30 >"$E2E_TMP/camera.out" 2>&1 &
cam_pid=$!
track "$cam_pid"
for ((i = 0; i < 400; i++)); do
  grep -q '^live:' "$E2E_TMP/camera.out" && break
  kill -0 "$cam_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$E2E_TMP/camera.out"
grep -q '^catalog: 200$' "$E2E_TMP/camera.out" || fail "the catalog was not answered 200"
grep -q '^cmds: 200=200$' "$E2E_TMP/camera.out" || fail "the CmdType MESSAGEs were not all answered 200"
grep -q '^live: http=200 invited=True acked=True' "$E2E_TMP/camera.out" || fail "the live start did not reach the camera"

# An RTMP reader of the INVITE's stream gets frames.
url="rtmp://127.0.0.1:$RTMP_PORT/gb28181/$dev/$dev"
frames=0
for ((i = 0; i < 8; i++)); do
  frames="$(timeout 15 ffprobe -v error -select_streams v -count_packets -read_intervals '%+3' \
    -show_entries stream=nb_read_packets -of csv=p=0 "$url" 2>"$E2E_TMP/probe.err" | head -1)"
  [ "${frames:-0}" -gt 10 ] 2>/dev/null && break
  sleep 1
done
[ "${frames:-0}" -gt 10 ] 2>/dev/null || fail "the RTMP reader got ${frames:-no} frames: $(tail -3 "$E2E_TMP/probe.err")"
echo "RTMP reader: $frames video packets in 3 s"

# The replies: 200, valid UTF-8 throughout, the names as U+FFFD.
check_replies() {
  "$PY" - "$api" "$dev" "$1" <<'PY'
import json, sys, urllib.error, urllib.request
api, dev, stage = sys.argv[1], sys.argv[2], sys.argv[3]
def get(path):
    with urllib.request.urlopen(api + path, timeout=5) as r:
        assert r.status == 200, (path, r.status)
        return json.loads(r.read().decode("utf-8"))  # strict: a byte that is not UTF-8 fails here
devices = get("/devices")
assert any(dev in json.dumps(d) for d in devices.get("data", devices) or []), devices
one = get("/devices/" + dev)
one = one.get("data", one)
chans = get("/devices/%s/channels" % dev)
names = {c.get("channel_id", c.get("channelId", "")): c["name"] for c in (chans.get("data", chans) or [])}
R = "\ufffd"
want = {
    "34020000001310000001": R * 4,                 # GB18030 "中中"
    "34020000001310000002": R * 4,                 # 0xFF bytes
    "34020000001310000003": "Gate " + R,           # cut mid-character
    "34020000001310000004": "Over" + R + R + "load",  # overlong '/'
    "34020000001310000005": "Nul" + R + "Here",     # a NUL byte
    "34020000001310000007": "南门 camera",
}
if stage == "old-row":
    want = {"34020000001310000001": R * 4 + "ok", "34020000001310000002": "Vorname " + R}
bad = []
if stage == "old-row" and one.get("name") != R + R + "CA":
    bad.append("device name %r" % one.get("name"))
for cid, name in want.items():
    if names.get(cid) != name:
        bad.append("%s: %r, want %r" % (cid, names.get(cid), name))
if stage == "new":
    # An id in the path that is not UTF-8 is answered as any unknown id, in JSON that reads.
    try:
        urllib.request.urlopen(api + "/devices/%FF%D6%D0", timeout=5)
        bad.append("an id of 0xFF bytes was found")
    except urllib.error.HTTPError as e:
        body = e.read()
        try:
            json.loads(body.decode("utf-8"))
        except ValueError:
            bad.append("the reply for an id of 0xFF bytes: %d %r" % (e.code, body[:80]))
    ref = names.get("34020000001310000006", "")
    if not ref.startswith("Ref ") or R not in ref:
        bad.append("surrogate reference: %r" % ref)
    long = names.get("34020000001310000008", "")
    if not long or set(long) != {R} or len(long.encode()) > 256 or len(long.encode()) < 250:
        bad.append("the long name: %d characters, %d bytes" % (len(long), len(long.encode())))
print("%s: %d channels, names %s" % (stage, len(names), "as expected" if not bad else "WRONG: " + "; ".join(bad)))
sys.exit(1 if bad else 0)
PY
}
check_replies new || fail "the replies"

# The rows hold UTF-8 only (no GB18030 byte pair left), a name cut on a character.
db="$E2E_TMP/test.db"
rows="$(sqlite3 -cmd ".timeout 5000" "$db" "select count(*) from gb28181_channels where device_id = '$dev'")"
[ "$rows" -ge 7 ] || fail "$rows channel rows stored"
raw="$(sqlite3 -cmd ".timeout 5000" "$db" "select count(*) from gb28181_channels where device_id = '$dev' and (instr(hex(name), 'D6D0') > 0 or instr(hex(name), 'FFFF') > 0)")"
[ "$raw" = 0 ] || fail "$raw rows hold the device's raw bytes"

# 200 CmdTypes nobody knows: one line, the rest counted.
n="$(grep -c "with CmdType: 'Zz" "$E2E_TMP/server.log" || true)"
[ "$n" = 1 ] || fail "200 unknown CmdTypes wrote $n lines"
grep -q "JSON response serialization failed" "$E2E_TMP/server.log" && fail "a reply failed to serialise"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
wait "$cam_pid" || fail "the camera: $(cat "$E2E_TMP/camera.out")"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"

# Rows written by an older build, with the device's bytes as they came, read the same way once
# the server starts on them.
sqlite3 -cmd ".timeout 5000" "$db" "update gb28181_channels set name = cast(x'D6D0D6D06F6B' as text) where device_id = '$dev' and channel_id = '34020000001310000001';
  update gb28181_channels set name = cast(x'566F726E616D6520E9' as text) where device_id = '$dev' and channel_id = '34020000001310000002';
  update gb28181_devices set name = cast(x'FFFE4341' as text) where device_id = '$dev';" || fail "could not write the old rows"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
check_replies old-row || fail "the replies over rows an older build wrote"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
