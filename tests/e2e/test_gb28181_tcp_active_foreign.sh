#!/usr/bin/env bash
# GB28181 live video over TCP, active side, with a camera whose INVITE answer names another host
# for its media (127.0.0.9, where something listens): the server connects out only to the camera's
# own address, never to a host the answer names (test_gb28181_tcp_active.sh plays a camera that
# answers with its own address).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

gb_server tcp_active
DEV_PORT="$(free_port)"
# Listeners on the foreign host and on the camera's own address count the connections they get.
/usr/bin/python3 - "$DEV_PORT" >"$E2E_TMP/listeners.log" 2>&1 <<'PY' &
import socket, sys, threading, time
port = int(sys.argv[1])
said = threading.Lock()  # the two listeners' lines, whole
def say(text):
    with said:
        print(text, flush=True)
def listen(host):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    say("listening " + host)
    while True:
        c, peer = s.accept()
        say("connection " + host)
        c.close()
for h in ("127.0.0.9", "127.0.0.1"):
    threading.Thread(target=listen, args=(h,), daemon=True).start()
time.sleep(45)
PY
track $!
wait_for_log "$E2E_TMP/listeners.log" "listening 127.0.0.1" 10 || fail "the listeners did not start"
wait_for_log "$E2E_TMP/listeners.log" "listening 127.0.0.9" 10 || fail "the listeners did not start"
(cd "$E2E_TMP" && exec timeout 50 sipp "127.0.0.1:${SIP_PORT}" -sf "$GB_PEERS/gb_device.xml" -oocsf "$GB_PEERS/gb_answer.xml" \
  -i 127.0.0.1 -p "$(free_udp_port)" -m 1 -t u1 -nostdin -timeout 45s \
  -key device "$GB_DEVICE" -key portfile "$E2E_TMP/invite_port" \
  -key media_proto TCP/RTP/AVP -key sdp_host 127.0.0.9 -key devport "$DEV_PORT" -key setup_line a=setup:passive >"$E2E_TMP/sipp.out" 2>&1) &
track $!
wait_for_log "$E2E_TMP/server.log" "with CmdType: 'Keepalive'" 15 || fail "camera never registered: $(tail -5 "$E2E_TMP/sipp.out")"
gb_live_start
sleep 3
cat "$E2E_TMP/listeners.log"
grep -q "connection 127.0.0.9" "$E2E_TMP/listeners.log" && fail "the server connected to the host the camera's answer named"
kill -0 "$SERVER_PID" || fail "the server died"
stop_server
echo "PASS"
