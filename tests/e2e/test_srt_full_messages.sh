#!/usr/bin/env bash
# SRT players get full live messages: srt-live-transmit plays an RTMP-published 25 fps H.264 +
# AAC stream and hands each SRT message on as one UDP datagram to a receiver here, which keeps
# them. Every message is whole TS packets, at most 7 (1316 bytes), and all but a few (before key
# frames) are 7, across the gaps between the stream's frames; the messages together decode.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/full" 25
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/full" || fail "the RTMP stream did not start"

udp_port="$(free_udp_port)"
/usr/bin/python3 - "$udp_port" "$E2E_TMP/got.ts" "$E2E_TMP/sizes" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.5)
end = time.monotonic() + 14
with open(sys.argv[2], "wb") as ts, open(sys.argv[3], "w") as sizes:
    while time.monotonic() < end:
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        ts.write(b)
        sizes.write(f"{len(b)}\n")
PY
receiver=$!
track "$receiver"
sleep 0.5
timeout 12 srt-live-transmit -q "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/full" \
  "udp://127.0.0.1:${udp_port}" 2>"$E2E_TMP/player.err" &
player=$!
track "$player"
wait "$player" || true
wait "$receiver" || true

read -r total full bad < <(awk '{n++; if ($1 == 1316) f++; if ($1 % 188 || $1 > 1316) b++} END {print n+0, f+0, b+0}' \
  "$E2E_TMP/sizes")
[ "$total" -gt 1000 ] || fail "the player passed on $total messages"
[ "$bad" -eq 0 ] || fail "$bad messages were not whole TS packets of at most 1316 bytes"
# About ten seconds at 25 fps hold five or six key frames; the rest of the messages are full (a
# stream that stalls for 60 ms lets a partial message go, so a few more are allowed on a busy host).
[ $(((total - full) * 50)) -le "$total" ] || fail "$((total - full)) of $total messages were short"
out="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/got.ts")" || fail "capture unreadable"
echo "$out" | grep -qx h264 && echo "$out" | grep -qx aac || fail "capture streams: $out"
frames="$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 \
  "$E2E_TMP/got.ts" | tr -dc '0-9\n' | grep -m1 .)" || fail "capture does not decode"
[ "$frames" -gt 150 ] || fail "capture decoded $frames video frames"
echo ok
