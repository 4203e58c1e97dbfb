#!/usr/bin/env bash
# A camera whose live view was started sends a PS pack, its stream map and a video PES of length
# 0 that starts a key frame, then 700 MB of RTP payload with no start code and no marker: the
# access unit is dropped at its bound with one line and the server's RSS stays within 50 MB of
# where it was.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
PY=/usr/bin/python3
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
gb_server udp
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
gb_camera RTP/AVP "$(free_udp_port)" ""
gb_live_start
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVER_PID/status"; }
sleep 0.5
rss_before="$(rss)"

timeout 60 "$PY" - "$GB_PORT" >"$E2E_TMP/flood.out" 2>&1 <<'PY' &
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
s.bind(("127.0.0.1", 0))
pack = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])
psm = bytes([0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0, 0, 0, 0, 0])
pts = 9000
t = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])
idr = bytes([0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84])
pes = bytes([0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5]) + t + idr
seq = 0
def rtp(payload, marker=False):
    global seq
    seq = (seq + 1) & 0xFFFF
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, seq, pts, 1) + payload
s.sendto(rtp(pack + psm + pes), ("127.0.0.1", port))
filler = bytes([0xAB]) * 60000
sent = 0
while sent < 700 * 1000 * 1000:
    s.sendto(rtp(filler), ("127.0.0.1", port))
    sent += len(filler)
    if seq % 40 == 0:
        time.sleep(0.002)
print("sent %d" % sent, flush=True)
PY
flood=$!
track "$flood"
peak="$rss_before"
while kill -0 "$flood" 2>/dev/null; do
  r="$(rss)"
  [ "$r" -gt "$peak" ] && peak="$r"
  sleep 0.2
done
wait "$flood" || fail "the flood: $(cat "$E2E_TMP/flood.out")"
sleep 1
rss_after="$(rss)"
echo "RSS ${rss_before} kB, peak ${peak} kB, after ${rss_after} kB; $(cat "$E2E_TMP/flood.out")"
[ $((peak - rss_before)) -lt 51200 ] || fail "RSS rose from ${rss_before} to ${peak} kB"
n="$(grep -c "Dropping a video access unit of session" "$E2E_TMP/server.log" || true)"
[ "$n" = 1 ] || fail "the dropped access unit was written $n times"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
