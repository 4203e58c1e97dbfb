#!/usr/bin/env bash
# ONVIF cameras: configured devices are asked over SOAP (WS-Security PasswordDigest, checked by
# the stand-in camera) for their RTSP URL, which the server pulls into a stream players get;
# pulls share a source by reference count, stops end it; a camera whose RTSP is down or whose
# password is wrong ends Failed after the configured retries; the password never reaches the log.
source "$(dirname "$0")/lib.sh"
need_command ffprobe "FFmpeg"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null || skip "GStreamer RTSP server bindings missing"
peers="$(dirname "$0")/peers"

rtsp_port="$(free_port)"; digest_port="$(free_port)"; closed_port="$(free_port)"
soap_port="$(free_port)"; soap_wrong="$(free_port)"; soap_down="$(free_port)"
/usr/bin/python3 "$peers/rtsp_camera.py" "$rtsp_port" "$digest_port" u s3cret-cam >"$E2E_TMP/camera.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/camera.log" "camera ready" 10 || fail "camera did not start: $(cat "$E2E_TMP/camera.log")"
timeout 20 ffprobe -v error "rtsp://u:s3cret-cam@127.0.0.1:${rtsp_port}/cam" >/dev/null 2>&1 || true
start_stub() {  # start_stub <ip> <port> <rtsp uri> <log>
  /usr/bin/python3 "$peers/onvif_camera.py" "$1" "$2" u s3cret-cam "$3" >"$4" 2>&1 &
  track $!
  wait_for_log "$4" "onvif camera ready" 10 || fail "SOAP camera did not start: $(cat "$4")"
}
start_stub 127.0.0.1 "$soap_port" "rtsp://127.0.0.1:${rtsp_port}/cam" "$E2E_TMP/soap.log"
start_stub 127.0.0.2 "$soap_wrong" "rtsp://127.0.0.2:${rtsp_port}/cam" "$E2E_TMP/soap_wrong.log"
start_stub 127.0.0.3 "$soap_down" "rtsp://127.0.0.3:${closed_port}/cam" "$E2E_TMP/soap_down.log"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
section_config "$cfg" onvif "  devices:\n    - {ip: 127.0.0.1, port: ${soap_port}, username: u, password: s3cret-cam}\n    - {ip: 127.0.0.2, port: ${soap_wrong}, username: u, password: wrong-one}\n    - {ip: 127.0.0.3, port: ${soap_down}, username: u, password: s3cret-cam}\n  connection_timeout: 3\n  source: {reconnect_count: 1, retry_count: 1}"
start_server "$cfg"
log="$E2E_TMP/server.log"
H="http://127.0.0.1:${HTTP_PORT}"
api="$H/onvif/api"
wait_for_log "$log" "Added ONVIF device: 127.0.0.3:${soap_down}" 30 || fail "configured devices not added"
grep -q "Added ONVIF device: 127.0.0.1:${soap_port}" "$log" || fail "first device not added"
grep -q "digest ok GetStreamUri" "$E2E_TMP/soap.log" || fail "camera did not see a valid digest: $(cat "$E2E_TMP/soap.log")"
grep -q "refused" "$E2E_TMP/soap.log" && fail "camera refused a request: $(cat "$E2E_TMP/soap.log")"
grep -q "Connected to ONVIF device (fallback mode): 127.0.0.2:${soap_wrong}" "$log" || fail "wrong password did not fall back"

post() { curl -s -m 30 -X POST -H 'Content-Type: application/json' "$api/$1" -d "$2"; }
row() {  # row <stream path>: the listing's row as "status ref_count retry_count"
  curl -s "$api/sources" | /usr/bin/python3 -c 'import json,sys
for r in json.load(sys.stdin)["data"]:
    if r["stream_path"] == sys.argv[1]: print(r["status"], r["ref_count"], r["retry_count"])' "$1"
}

# A pull plays; a second only adds a reference.
post pull "{\"url\":\"127.0.0.1:${soap_port}\",\"stream_path\":\"onvif/cam\"}" | grep -q '"code":0' || fail "pull refused"
out="$(timeout 15 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$H/flv/onvif/cam.flv" 2>&1)" ||
  fail "ffprobe of the pulled camera: $out"
echo "$out" | grep -q "^h264,320,240" || fail "pulled camera is not H.264 320x240: $out"
[ "$(row onvif/cam)" = "Pulling 1 0" ] || fail "listing after one pull: $(row onvif/cam)"
post pull "{\"url\":\"127.0.0.1:${soap_port}\",\"stream_path\":\"onvif/cam\"}" | grep -q '"ref_count":2' || fail "second pull"
[ "$(row onvif/cam)" = "Pulling 2 0" ] || fail "listing after two pulls: $(row onvif/cam)"
[ "$(grep -c 'ONVIF pull started: .* -> onvif/cam$' "$log")" = 1 ] || fail "a second puller was started"
post stop '{"url":"127.0.0.1","stream_path":"onvif/cam"}' | grep -q '"code":0' || fail "first stop"
[ "$(row onvif/cam)" = "Pulling 1 0" ] || fail "listing after one stop: $(row onvif/cam)"
post stop '{"url":"127.0.0.1","stream_path":"onvif/cam"}' | grep -q '"code":0' || fail "second stop"
[ "$(row onvif/cam)" = "Stopped 0 0" ] || fail "listing after two stops: $(row onvif/cam)"
gone=0
for _ in $(seq 1 30); do
  timeout 3 ffprobe -v error "$H/flv/onvif/cam.flv" >/dev/null 2>&1 || { gone=1; break; }
  sleep 0.2
done
[ "$gone" = 1 ] || fail "the stream still plays after the stops"
sleep 2.5
[ "$(row onvif/cam)" = "Stopped 0 0" ] || fail "a stopped source changed: $(row onvif/cam)"

# Without a stream path: the camera address makes it.
post pull "{\"url\":\"127.0.0.1:${soap_port}\"}" | grep -q "\"stream_path\":\"onvif/127_0_0_1_${soap_port}\"" ||
  fail "default stream path"
post stop "{\"url\":\"127.0.0.1:${soap_port}\"}" | grep -q '"code":0' || fail "stop by address"

# RTSP down: one retry, then Failed.
t0=$(date +%s)
post pull "{\"url\":\"127.0.0.3:${soap_down}\",\"stream_path\":\"onvif/down\"}" | grep -q '"code":0' || fail "pull of the down camera"
for _ in $(seq 1 60); do case "$(row onvif/down)" in Failed*) break ;; esac; sleep 0.1; done
case "$(row onvif/down)" in Failed\(\"*\"\)\ 1\ 2) ;; *) fail "down camera not Failed after 2 attempts: $(row onvif/down)" ;; esac
[ $(( $(date +%s) - t0 )) -le 6 ] || fail "Failed took longer than 6 s"
[ "$(grep -c 'RTSP puller attempt .* failed for onvif/down' "$log")" = 1 ] || fail "not exactly one WARN for the down camera"
grep -q "RTSP puller failed after 2 attempts for onvif/down" "$log" || fail "no ERROR naming 2 attempts"

# Wrong password: the fallback URL fails too.
post pull "{\"url\":\"127.0.0.2:${soap_wrong}\",\"stream_path\":\"onvif/wrong\"}" | grep -q '"code":0' || fail "pull of the wrong-password camera"
for _ in $(seq 1 80); do case "$(row onvif/wrong)" in Failed*) break ;; esac; sleep 0.1; done
case "$(row onvif/wrong)" in Failed*) ;; *) fail "wrong password not Failed: $(row onvif/wrong)" ;; esac

# An address without a usable host is refused before anything is sent anywhere.
[ "$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X POST -H 'Content-Type: application/json' "$api/pull" -d '{"url":"::::"}')" = 400 ] \
  || fail "a pull of '::::' was taken: $(cat "$E2E_TMP/r")"
grep -q "Connecting to ONVIF device :" "$log" && fail "the server tried to reach '::::'"

# Acting routes take the guard: a foreign page may not pull.
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://evil.example' -H 'Content-Type: application/json' \
  "$api/pull" -d "{\"url\":\"127.0.0.1:${soap_port}\"}")"
[ "$code" = 403 ] || fail "cross-origin pull not refused: $code"

grep -q "s3cret-cam" "$log" && fail "the camera password appears in the log"
stop_server TERM
grep -q "s3cret-cam" "$log" && fail "the camera password appears in the log"
echo "PASS"
