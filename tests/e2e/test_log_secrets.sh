#!/usr/bin/env bash
# The log at trace level holds none of the passwords and secret query values that reach the server
# in URL-bearing fields: pullers of each protocol, pushers, transcode and mix outputs and inputs,
# ONVIF sources, the room's verification URL, snapshot and request targets. Every address points
# at a loopback port nothing listens on, so each one is tried (and fails) for real. A malformed
# JSON body that holds a passphrase is refused without quoting it.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg FFmpeg
need_python_module websockets python3-websockets

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
closed="$(free_port)"
closed_udp="$(free_udp_port)"
# Each secret is its own word, so a leak names its field.
S=Zq7SECRET
cat >>"$cfg" <<YAML
transcode:
  enable: true
  local_rtmp: "rtmp://127.0.0.1:${RTMP_PORT}/live"
mix:
  enable: true
  max_streams: 4
  output_width: 320
  output_height: 240
  fps: 10
room:
  verify_url: "http://vu:${S}verify@127.0.0.1:${closed}/verify?token=${S}vtoken"
YAML
sed -i 's/^global:$/global:\n  log_level: trace/' "$cfg"
start_server "$cfg"
log="$E2E_TMP/server.log"
H="http://127.0.0.1:${HTTP_PORT}"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}"

ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=10 -f lavfi -i sine=frequency=440 \
  -c:v libx264 -preset ultrafast -g 10 -c:a aac -t 40 -f flv "$rtmp/live/test" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_stream "$rtmp/live/test" 20 || fail "test stream not playable"

post() {  # post <url> <body>: the reply body, also kept for the reply check
  curl -s -m 10 -X POST -H 'Content-Type: application/json' "$1" -d "$2" | tee -a "$E2E_TMP/replies"
  echo >>"$E2E_TMP/replies"
}

# Pullers of every protocol, with userinfo passwords and signed arguments.
n=0
for url in \
  "rtmp://u:${S}rtmp@127.0.0.1:${closed}/live/a" \
  "rtsp://u:${S}rtsp@127.0.0.1:${closed}/ch1" \
  "http://u:p%40ss:${S}flv@127.0.0.1:${closed}/a.flv" \
  "http://127.0.0.1:${closed}/b/o.m3u8?X-Amz-Credential=c&X-Amz-Signature=${S}amz" \
  "http://127.0.0.1:${closed}/c.flv?hdnts=exp=1~acl=/*~hmac=${S}hdnts" \
  "http://127.0.0.1:${closed}/d.flv?Authorization=Bearer%20${S}bearer" \
  "https://u:${S}https@127.0.0.1:${closed}/e.m3u8?token=${S}hlstoken" \
  "srt://127.0.0.1:${closed_udp}?streamid=read:live/x&passphrase=${S}srtpass"; do
  n=$((n + 1))
  post "$H/api/pull-proxy/add" "{\"name\":\"pn$n\",\"url\":\"$url\",\"stream_path\":\"live/pn$n\"}" >/dev/null
done
# A pusher of the live stream to a closed port.
post "$H/api/push-proxy/add" \
  "{\"name\":\"push1\",\"source_path\":\"live/test\",\"target_url\":\"rtmp://u:${S}push@127.0.0.1:${closed}/live/o?key=${S}pushkey\"}" >/dev/null
# A transcode output and a mix input that FFmpeg fails to open.
post "$H/transcode/api/launch" \
  "{\"source_path\":\"live/test\",\"target\":\"rtmp://user:${S}transcode@127.0.0.1:${closed}/live/o\"}" >/dev/null
post "$H/mix/api/launch" \
  "{\"dst_stream_path\":\"live/mix\",\"inputs\":[{\"stream_url\":\"rtmp://u:${S}mix@127.0.0.1:${closed}/live/a?token=${S}mixtoken\",\"x\":0,\"y\":0,\"width\":320,\"height\":240,\"z_index\":0}]}" >/dev/null
# An ONVIF source whose address carries its login; its camera (a SOAP stand-in) hands out an RTSP
# address with a password of its own, on a closed port.
soap_port="$(free_port)"
/usr/bin/python3 "$(dirname "$0")/peers/onvif_camera.py" 127.0.0.1 "$soap_port" admin "${S}onvif" \
  "rtsp://cam:${S}camrtsp@127.0.0.1:${closed}/cam" >"$E2E_TMP/soap.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/soap.log" "onvif camera ready" 10 || fail "SOAP camera did not start"
post "$H/onvif/api/pull" "{\"url\":\"admin:${S}onvif@127.0.0.1:${soap_port}\",\"stream_path\":\"onvif/x\"}" >/dev/null
# Request targets with signed arguments: a snapshot, a read, a play.
curl -s -m 20 -o /dev/null "$H/snap/take/live/test?token=${S}snap" || true
curl -s -m 5 -o /dev/null "$H/api/stream/info/live/test?sign=${S}sign&auth_key=${S}authkey" || true
timeout 3 curl -s -o /dev/null "$H/flv/live/test.flv?secret=${S}play" || true
# A room join that the verification service (not there) must check.
/usr/bin/python3 - "$HTTP_PORT" <<'PY' || fail "room join"
import asyncio, json, sys
import websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/room/r1?type=meeting", ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "join", "room_id": "r1", "timestamp": "t",
                                  "payload": {"user_id": "u1", "user_name": "A", "token": "t"}}))
        # The verification fails (nothing listens there): an error reply or a close.
        try:
            print(await asyncio.wait_for(ws.recv(), 5))
        except Exception as e:
            print("closed:", e)
asyncio.run(main())
PY
# A malformed body holding a passphrase: refused, and the reason does not quote it.
reply="$(curl -s -w ' %{http_code}' -X POST "$H/api/pull-proxy/add" -d "{\"name\":\"x\",\"passphrase\":\"${S}body")"
echo "$reply" >>"$E2E_TMP/replies"
case "$reply" in *" 400") ;; *) fail "malformed body: $reply" ;; esac

# Let the pullers, pushers and FFmpeg jobs try and fail, and the room verify.
for _ in $(seq 1 60); do
  grep -q "FFmpeg" "$log" && grep -q "FLV Puller: Connecting to" "$log" && break
  sleep 0.25
done
sleep 3
grep -q "Creating RTMP puller: url=rtmp://u:\*\*\*\*@127.0.0.1:${closed}/live/a" "$log" || fail "no masked RTMP puller line"
grep -q "FLV Puller: Connecting to" "$log" || fail "no FLV puller line"
grep -q "X-Amz-Signature=\*\*\*\*" "$log" || fail "no masked signed argument in the log"
grep -q "Connecting to ONVIF device: 127.0.0.1:${soap_port}" "$log" || fail "no ONVIF line"
stop_server
leaks="$(grep -n "$S" "$log" || true)"
[ -z "$leaks" ] || fail "secrets in the log: $(echo "$leaks" | head -n 10)"
leaks="$(grep -n "$S" "$E2E_TMP/replies" || true)"
[ -z "$leaks" ] || fail "secrets in the replies: $(echo "$leaks" | head -n 10)"
echo "PASS: no secret of $(grep -c . "$E2E_TMP/replies") requests in $(wc -l <"$log") log lines at trace level"
