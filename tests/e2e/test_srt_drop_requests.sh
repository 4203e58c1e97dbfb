#!/usr/bin/env bash
# SRT message-drop requests naming more messages than a receive buffer holds: srt-live-transmit
# subscribes through a relay of the test (peers/srt_relay.py) that injects 200 DROPREQs of
# 0 ... 0x3FFFFFFF, 200 of a reversed range and 200 cut short of their two numbers (each after a
# keep-alive carrying a long range), beside another relay that injects 200 keep-alives;
# then 2,000 DROPREQs of the last numbers sent with bit 31 set in the first or the last word
# (libsrt reads them as negative numbers), against 2,000 keep-alives. Each time libsrt's receive
# thread costs about what the keep-alives cost, a new caller's induction is answered meanwhile,
# the ffmpeg publisher on another connection keeps publishing, and a player still reads its
# frames afterwards.
source "$(dirname "$0")/lib.sh"

need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_command srt-live-transmit srt-tools

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 90 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f mpegts "$srt?streamid=publish:live/pub" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/pub" 10 || fail "the publisher was not let in"
sleep 1

# The CPU ticks of libsrt's receive thread(s).
rcvq_ticks() {
  local t total=0 comm
  for t in /proc/"$SERVER_PID"/task/*; do
    comm="$(cat "$t/comm" 2>/dev/null || true)"
    case "$comm" in SRT:RcvQ*) total=$((total + $(awk '{print $14 + $15}' "$t/stat"))) ;; esac
  done
  echo "$total"
}

# An induction from a new caller, answered within a second (0: answered).
induction() {
  /usr/bin/python3 - "$SRT_PORT" <<'PY'
import random, socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.4", 0))
s.settimeout(1.0)
sid = random.randrange(1, 1 << 30)
hs = struct.pack(">IHHIIIIII", 4, 0, 2, random.randrange(1 << 31), 1500, 8192, 1, sid, 0) + b"\x01\x00\x00\x7f" + b"\x00" * 12
s.sendto(struct.pack(">HHIII", 0x8000, 0, 0, 0, 0) + hs, ("127.0.0.1", port))
t0 = time.monotonic()
try:
    d = s.recv(2048)
except socket.timeout:
    sys.exit(1)
print("%.0f ms" % ((time.monotonic() - t0) * 1000))
sys.exit(0 if len(d) >= 64 else 1)
PY
}

# attack <kind> <address> <seconds> [count]: a subscriber through a relay injecting <count> (200)
# packets of <kind>.
attack() {
  local kind="$1" addr="$2" secs="$3" count="${4:-200}" port
  port="$(free_udp_port)"
  /usr/bin/python3 "$E2E_DIR/peers/srt_relay.py" "$port" "$SRT_PORT" --bind "$addr" --seconds "$secs" \
    --inject "$kind" --count "$count" --after 2 --stats "$E2E_TMP/relay-$kind-$count.json" &
  track $!
  RELAY_PIDS+=($!)
  sleep 0.3
  timeout "$secs" srt-live-transmit -q "srt://127.0.0.1:$port?streamid=subscribe:live/pub" "file://con" \
    >"$E2E_TMP/sub-$kind.ts" 2>/dev/null &
  track $!
}

# The baseline: 200 keep-alives, as cheap as any control packet.
RELAY_PIDS=()
before="$(rcvq_ticks)"
attack keepalive 127.0.0.2 8
for p in "${RELAY_PIDS[@]}"; do wait "$p" || true; done
keepalive_ticks=$(($(rcvq_ticks) - before))

# 200 DROPREQs of 0 ... 0x3FFFFFFF, 200 reversed ranges and 200 cut short of their numbers, each
# after a keep-alive that carries 0 ... 0x7FFFFFFE (libsrt would read them from its buffer), with
# inductions meanwhile.
RELAY_PIDS=()
before="$(rcvq_ticks)"
attack dropreq 127.0.0.2 8
attack reversed 127.0.0.3 8
attack cutshort 127.0.0.5 8
sleep 2.5
answered=0
for i in 1 2 3 4; do
  if t="$(induction)"; then answered=$((answered + 1)); echo "induction $i answered in $t"; else echo "induction $i not answered"; fi
  sleep 0.5
done
for p in "${RELAY_PIDS[@]}"; do wait "$p" || true; done
drop_ticks=$(($(rcvq_ticks) - before))

# check_injected <count> <kinds...>: every relay injected its packets.
check_injected() {
  local count="$1" kind injected
  shift
  for kind in "$@"; do
    injected="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["injected"])' "$E2E_TMP/relay-$kind-$count.json")"
    echo "$kind: $injected injected, subscriber got $(stat -c %s "$E2E_TMP/sub-$kind.ts") bytes"
    [ "$injected" -eq "$count" ] || fail "the $kind relay injected $injected packets (the subscriber did not connect?)"
  done
}
check_injected 200 keepalive dropreq reversed cutshort
echo "receive thread: 200 keep-alives $keepalive_ticks ticks, 200 + 200 + 200 long, reversed and cut-short drop requests $drop_ticks ticks"
[ "$drop_ticks" -le $((keepalive_ticks * 2 + 50)) ] || fail "the drop requests cost $drop_ticks ticks against $keepalive_ticks"
[ "$answered" -eq 4 ] || fail "only $answered of 4 inductions answered during the drop requests"

# 2,000 keep-alives, then 2,000 drop requests with bit 31 set in either word, inductions meanwhile.
RELAY_PIDS=()
before="$(rcvq_ticks)"
attack keepalive 127.0.0.2 9 2000
for p in "${RELAY_PIDS[@]}"; do wait "$p" || true; done
keepalive_ticks=$(($(rcvq_ticks) - before))
RELAY_PIDS=()
before="$(rcvq_ticks)"
attack signbit 127.0.0.3 9 2000
sleep 3
answered=0
for i in 1 2 3 4; do
  if t="$(induction)"; then answered=$((answered + 1)); echo "induction $i answered in $t"; else echo "induction $i not answered"; fi
  sleep 0.5
done
for p in "${RELAY_PIDS[@]}"; do wait "$p" || true; done
sign_ticks=$(($(rcvq_ticks) - before))
check_injected 2000 keepalive signbit
echo "receive thread: 2000 keep-alives $keepalive_ticks ticks, 2000 drop requests with bit 31 set $sign_ticks ticks"
[ "$sign_ticks" -le $((keepalive_ticks * 2 + 50)) ] || fail "the drop requests cost $sign_ticks ticks against $keepalive_ticks"
[ "$answered" -eq 4 ] || fail "only $answered of 4 inductions answered during the drop requests with bit 31 set"

# The publisher kept publishing, and a player reads its frames.
! grep -q "SRT publish ended: live/pub" "$E2E_TMP/server.log" || fail "the publisher was lost"
frames="$(timeout 20 ffprobe -v error -select_streams v -count_frames -read_intervals "%+4" \
  -show_entries stream=nb_read_frames -of csv=p=0 "$srt?streamid=subscribe:live/pub" | grep -o '[0-9]*' | head -1)" \
  || fail "ffprobe over SRT failed"
echo "player read $frames frames after the drop requests"
[ "${frames:-0}" -ge 50 ] || fail "player read $frames frames"
kill -0 "$SERVER_PID" || fail "server died"
echo ok
