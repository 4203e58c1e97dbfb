#!/usr/bin/env bash
# One guard for every management door, against the running server:
#  - without a login: one start-up WARN; a foreign Origin is refused on an acting route while the
#    same request from loopback without it is served; a publish secret is minted with the global
#    key (no plugin key) and ffmpeg publishes with it, and is refused with a wrong one;
#  - with the login: an MP4 recording start without credentials is 401 and with them records a
#    file that ffprobe reads; gRPC GetPullProxyList is refused without metadata and, with it,
#    lists the camera URL with its password masked.
source "$(dirname "$0")/lib.sh"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "SKIP: ffmpeg/ffprobe missing"; exit 77; }
/usr/bin/python3 -c 'import grpc' 2>/dev/null || { echo "SKIP: python3-grpcio missing"; exit 77; }

# ---- without a login ------------------------------------------------------------------------
export E2E_GRPC=1
write_config "$E2E_TMP/open.yaml"
gkey="e2e-global-publish-key-5521"
python3 - "$E2E_TMP/open.yaml" "$gkey" <<'PY'
import sys
p, key = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  enable_auth: true\n  publish:\n    key: \"%s\"\n" % key, 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/open.yaml"
api="http://127.0.0.1:${HTTP_PORT}/api"
warns="$(grep -c "configuration changes are accepted from loopback clients only" "$E2E_TMP/server.log" || true)"
[ "$warns" = 1 ] || fail "expected one start-up WARN about loopback-only changes, saw $warns"

code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -X POST -H 'Origin: http://evil.example' "$api/stream/stop/live/x")"
[ "$code" = 403 ] || fail "foreign Origin: $code $(cat "$E2E_TMP/body")"
grep -q "Cross-origin request refused" "$E2E_TMP/body" || fail "foreign Origin body: $(cat "$E2E_TMP/body")"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -X POST "$api/stream/stop/live/x")"
[ "$code" != 403 ] && [ "$code" != 401 ] || fail "loopback without Origin refused: $code $(cat "$E2E_TMP/body")"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST -H "Origin: http://127.0.0.1:${HTTP_PORT}" "$api/stream/stop/live/x")"
[ "$code" != 403 ] || fail "the server's own origin refused"

# The secret of the global key publishes; a wrong one does not.
expire="$(printf '%x' $(( $(date +%s) + 600 )))"
secret="$(curl -s --max-time 5 "$api/secret/publish/live/signed?expire=$expire" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["secret"])')" \
  || fail "no secret minted"
want="$(printf '%s' "${gkey}live/signed${expire}" | md5sum | cut -d' ' -f1)"
[ "$secret" = "$want" ] || fail "secret $secret is not signed with the global key"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/signed"
publish_test_stream "${rtmp}?secret=${secret}&expire=${expire}" 20
wait_for_stream "$rtmp" 15 || fail "publish with the global-key secret was not accepted"
kill "$PUBLISH_PID" 2>/dev/null || true
bad="rtmp://127.0.0.1:${RTMP_PORT}/live/forged"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 4 -c:v libx264 -preset ultrafast \
  -f flv "${bad}?secret=0123456789abcdef0123456789abcdef&expire=${expire}" >"$E2E_TMP/forged.log" 2>&1 &
forged=$!
track "$forged"
sleep 2
probe="$(timeout 5 ffprobe -v quiet -show_entries stream=codec_name -of csv "$bad" 2>/dev/null || true)"
grep -q h264 <<<"$probe" && fail "a publish with a wrong secret was accepted"
wait_exit "$forged" 10
stop_server TERM

# ---- with the login -------------------------------------------------------------------------
write_config "$E2E_TMP/login.yaml"
pass="e2e-guard-pass-8830"
python3 - "$E2E_TMP/login.yaml" "$pass" "$E2E_TMP/rec" <<'PY'
import sys
p, pw, rec = sys.argv[1], sys.argv[2], sys.argv[3]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
s += "mp4:\n  enable: true\n  record_path: \"%s\"\n  fragment: false\n" % rec
open(p, "w").write(s)
PY
start_server "$E2E_TMP/login.yaml"
grep -q "accepted from loopback clients only" "$E2E_TMP/server.log" && fail "loopback WARN with a login set"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/x"
publish_test_stream "$rtmp" 30
wait_for_stream "$rtmp" 15 || fail "stream never became playable: $(tail -3 "$E2E_TMP/publish.log")"
mp4="http://127.0.0.1:${HTTP_PORT}/mp4/mp4"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -X POST "$mp4/start/live/x")"
[ "$code" = 401 ] || fail "MP4 start without credentials: $code $(cat "$E2E_TMP/body")"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -u admin:wrong -X POST "$mp4/start/live/x")"
[ "$code" = 401 ] || fail "MP4 start with a wrong password: $code"
ls "$E2E_TMP"/rec/live_x_*.mp4 >/dev/null 2>&1 && fail "a refused start recorded"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -u "admin:$pass" -X POST "$mp4/start/live/x")"
[ "$code" = 200 ] || fail "MP4 start with the login: $code $(cat "$E2E_TMP/body")"
sleep 4
curl -s --max-time 5 -u "admin:$pass" -X POST "$mp4/stop/live/x" >/dev/null
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/x" 10 || fail "recording did not stop"
file="$(ls "$E2E_TMP"/rec/live_x_*.mp4 2>/dev/null | head -n1)"
[ -n "$file" ] || fail "no recording file"
probe="$(ffprobe -v error -show_entries stream=codec_name -of csv "$file" 2>&1 || true)"
grep -q h264 <<<"$probe" || fail "ffprobe cannot read $file ($(stat -c %s "$file") bytes): $probe"

# A pull proxy whose URL carries camera credentials (a loopback port nobody serves).
cam="rtsp://cam:topsecret-77@127.0.0.1:$(free_port)/ch1"
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -u "admin:$pass" -H 'Content-Type: application/json' \
  --data "{\"name\":\"cam\",\"url\":\"$cam\",\"stream_path\":\"live/cam\"}" "http://127.0.0.1:${HTTP_PORT}/api/pull-proxy/add")"
[ "$code" = 200 ] || [ "$code" = 201 ] || fail "pull proxy add: $code $(cat "$E2E_TMP/body")"
curl -s --max-time 5 -u "admin:$pass" "http://127.0.0.1:${HTTP_PORT}/api/proxy/pull/list" >"$E2E_TMP/list"
grep -q "cam:\*\*\*\*@" "$E2E_TMP/list" || fail "REST list does not mask the password: $(cat "$E2E_TMP/list")"
grep -q "topsecret-77" "$E2E_TMP/list" && fail "REST list shows the password"
/usr/bin/python3 - "$GRPC_PORT" "admin:$pass" <<'PY' || fail "gRPC checks"
import base64, sys, grpc
port, creds = sys.argv[1], sys.argv[2]
ch = grpc.insecure_channel("127.0.0.1:" + port)
call = ch.unary_unary("/global.api/GetPullProxyList", request_serializer=lambda b: b, response_deserializer=lambda b: b)
try:
    call(b"", timeout=5)
    sys.exit("GetPullProxyList answered without the login")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.UNAUTHENTICATED, e.code()
auth = "Basic " + base64.b64encode(creds.encode()).decode()
reply = call(b"", timeout=5, metadata=[("authorization", auth)])
assert b"cam:****@127.0.0.1" in reply, reply
assert b"topsecret-77" not in reply, reply
print("grpc ok")
PY
# A bridged read passes the caller's login on to the service.
code="$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' --max-time 5 -u "admin:$pass" "http://127.0.0.1:${HTTP_PORT}/api/task/tree")"
[ "$code" = 200 ] && grep -q '"owner"' "$E2E_TMP/body" || fail "bridged task tree with the login: $code $(head -c 300 "$E2E_TMP/body")"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/task/tree")"
[ "$code" = 401 ] || fail "bridged task tree without the login: $code"
stop_server TERM
echo "ok: origin refused, global-key secret publishes, MP4 and gRPC need the login, URLs masked"
