#!/usr/bin/env bash
# ONVIF cameras whose GetStreamUri names a host other than their own: the server pulls from the
# camera's own host only, so nothing (the camera's login least of all) reaches the named host (a
# listener there sees no connection), one WARN names both hosts however often the camera is
# asked, and the camera still plays; a camera naming its own host plays as before.
source "$(dirname "$0")/lib.sh"
need_command ffprobe "FFmpeg"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null || skip "GStreamer RTSP server bindings missing"
peers="$(dirname "$0")/peers"

rtsp_port="$(free_port)"; digest_port="$(free_port)"; admin_port="$(free_port)"
soap_own="$(free_port)"; soap_moved="$(free_port)"; soap_admin="$(free_port)"
/usr/bin/python3 "$peers/rtsp_camera.py" "$rtsp_port" "$digest_port" u s3cret-cam >"$E2E_TMP/camera.log" 2>&1 &
track $!
# The other host listens on the camera's RTSP port and on the "internal" one.
/usr/bin/python3 "$peers/tcp_trap.py" 127.0.0.5 "$rtsp_port" "$admin_port" >"$E2E_TMP/trap.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/camera.log" "camera ready" 10 || fail "camera did not start: $(cat "$E2E_TMP/camera.log")"
wait_for_log "$E2E_TMP/trap.log" "trap ready" 10 || fail "trap did not start: $(cat "$E2E_TMP/trap.log")"
start_stub() {  # start_stub <port> <rtsp uri> <log>
  /usr/bin/python3 "$peers/onvif_camera.py" 127.0.0.1 "$1" u s3cret-cam "$2" >"$3" 2>&1 &
  track $!
  wait_for_log "$3" "onvif camera ready" 10 || fail "SOAP camera did not start: $(cat "$3")"
}
start_stub "$soap_own" "rtsp://127.0.0.1:${rtsp_port}/cam" "$E2E_TMP/soap_own.log"
start_stub "$soap_moved" "rtsp://127.0.0.5:${rtsp_port}/cam" "$E2E_TMP/soap_moved.log"
start_stub "$soap_admin" "rtsp://127.0.0.5:${admin_port}/internal-admin" "$E2E_TMP/soap_admin.log"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
section_config "$cfg" onvif "  default_username: u\n  default_password: s3cret-cam\n  connection_timeout: 3\n  source: {reconnect_count: 1, retry_count: 1, retry_interval: 1}"
start_server "$cfg"
log="$E2E_TMP/server.log"
H="http://127.0.0.1:${HTTP_PORT}"
api="$H/onvif/api"
post() { curl -s -m 30 -X POST -H 'Content-Type: application/json' "$api/$1" -d "$2"; }
frames() {  # frames <stream path>: video frames a player reads in 3 s, once the pull has published
  local n=0
  for _ in $(seq 1 10); do
    n="$(timeout 20 ffprobe -v error -select_streams v -count_frames -read_intervals "%+3" -show_entries stream=nb_read_frames \
      -of csv=p=0 "$H/flv/$1.flv" 2>/dev/null | grep -o '[0-9]*' | head -1 || true)"
    [ "${n:-0}" -ge 20 ] && break
    sleep 0.5
  done
  echo "${n:-0}"
}
row() {
  curl -s "$api/sources" | /usr/bin/python3 -c 'import json,sys
for r in json.load(sys.stdin)["data"]:
    if r["stream_path"] == sys.argv[1]: print(r["status"], r["ref_count"], r["retry_count"])' "$1"
}

# Its own host: plays.
post pull "{\"url\":\"127.0.0.1:${soap_own}\",\"stream_path\":\"onvif/own\"}" | grep -q '"code":0' || fail "pull of the camera on its own host"
n="$(frames onvif/own)"
echo "own host: a player read ${n:-0} frames"
[ "${n:-0}" -ge 20 ] || fail "the camera naming its own host does not play (${n:-0} frames)"

# Another host on the camera's RTSP port: pulled from the camera's own host, so it plays.
post pull "{\"url\":\"127.0.0.1:${soap_moved}\",\"stream_path\":\"onvif/moved\"}" | grep -q '"code":0' || fail "pull of the moved camera"
n="$(frames onvif/moved)"
echo "other host named: a player read ${n:-0} frames"
[ "${n:-0}" -ge 20 ] || fail "the camera naming another host does not play from its own (${n:-0} frames)"
grep -q "ONVIF pull started: rtsp://127.0.0.1:${rtsp_port}/cam -> onvif/moved" "$log" || fail "the pull did not go to the camera's own host"

# The issue's camera: an "internal" URI on another host. Its own host has nothing on that port, so
# the pull fails after its retries; asked again, it is told of once.
for _ in 1 2; do
  post pull "{\"url\":\"127.0.0.1:${soap_admin}\",\"stream_path\":\"onvif/admin\"}" | grep -q '"code":0' || fail "pull of the admin camera"
  for _ in $(seq 1 100); do case "$(row onvif/admin)" in Failed*) break ;; esac; sleep 0.1; done
  case "$(row onvif/admin)" in Failed*) ;; *) fail "the admin camera's pull did not fail: $(row onvif/admin)" ;; esac
  post stop '{"url":"127.0.0.1","stream_path":"onvif/admin"}' >/dev/null
done
grep -q "ONVIF pull started: rtsp://127.0.0.1:${admin_port}/internal-admin -> onvif/admin" "$log" || fail "the admin pull did not stay on the camera's host"
n="$(grep -c "ONVIF device 127.0.0.1:${soap_admin} named a stream URI on another host (127.0.0.5)" "$log" || true)"
[ "$n" = 1 ] || fail "the admin camera's WARN was written $n times"
[ "$(grep -c "ONVIF device 127.0.0.1:${soap_moved} named a stream URI on another host (127.0.0.5)" "$log" || true)" = 1 ] ||
  fail "no single WARN for the moved camera"
grep -q "named a stream URI on another host.*${soap_own}\|${soap_own}.*named a stream URI" "$log" && fail "the camera on its own host was warned of"

sleep 1
if grep -q "connection from" "$E2E_TMP/trap.log"; then fail "the other host was reached: $(cat "$E2E_TMP/trap.log")"; fi
grep -q "s3cret-cam" "$log" && fail "the camera password appears in the log"
stop_server TERM
echo "PASS"
