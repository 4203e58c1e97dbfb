#!/usr/bin/env bash
# Devices at 11 addresses (127.0.0.2 ... 127.0.0.12) register 4 ids each without a password, and
# each id sends 4 INVITEs of its own (16 sessions an address, 176 in all); to every port they got,
# a PS pack, a stream map, a video PES starting a key frame and 7.9 MB with no start code. With
# max_device_media_bytes at 64 MiB the server's RSS grows by at most that and some slack (each
# session's fixed buffers), not by 176 x 7.9 MB; the drops are written once per address and kind;
# then a frame of 200 kB to every port, which the budget holds, and nothing more: it is given
# back within about 10 s while the sessions stay; after the devices' BYEs the RSS comes back.
# Meanwhile a sipp camera's live view, fed by the PS sender, plays over RTMP.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
"$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.12", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.0.12"
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
budget_kb="${GB_MEDIA_BUDGET_KB:-65536}"

write_config "$E2E_TMP/ostrivel.yaml"
base=$(( 30000 + (RANDOM % 70) * 400 ))
section_config "$E2E_TMP/ostrivel.yaml" gb28181 "  enable: true
  rtp_port_min: ${base}
  rtp_port_max: $((base + 399))
  heartbeat_timeout: 60
  media_transport: udp
  max_device_media_bytes: $((budget_kb * 1024))
  download_storage_path: \"${E2E_TMP}/downloads\""
start_server "$E2E_TMP/ostrivel.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
log="$E2E_TMP/server.log"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVER_PID/status"; }

# The camera that is watched: sipp answers the live view's INVITE, the PS sender feeds it.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 60 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps" ||
  fail "ffmpeg could not make the PS file"
gb_camera RTP/AVP "$(free_udp_port)" a=x-transport:udp
gb_live_start
gb_send udp "$GB_PORT" --vob "$E2E_TMP/v.ps"
GB_PLAYERS=rtmp gb_check_play h264 width=320 height=240
rss_before="$(rss)"

flood="$E2E_TMP/flood"
mkdir -p "$flood"
timeout 120 "$PY" "$GB_PEERS/gb_device_flood.py" media "$SIP_PORT" 2 11 4 4 7900000 "$flood" 200000 >"$E2E_TMP/devices.out" 2>&1 &
devices=$!
track "$devices"
for ((i = 0; i < 600; i++)); do
  [ -e "$flood/invited" ] && break
  kill -0 "$devices" 2>/dev/null || break
  sleep 0.1
done
[ -e "$flood/invited" ] || fail "the devices' INVITEs: $(cat "$E2E_TMP/devices.out")"
grep -q '^invites: 200=176$' "$E2E_TMP/devices.out" || fail "answers: $(cat "$E2E_TMP/devices.out")"
rss_invited="$(rss)"

# The live view is read over RTMP for the whole flood.
url="rtmp://127.0.0.1:${RTMP_PORT}/gb28181/${GB_DEVICE}/${GB_CHANNEL}"
timeout 40 ffmpeg -nostdin -v error -i "$url" -t 10 -c copy -f flv "$E2E_TMP/play.flv" >"$E2E_TMP/play.out" 2>&1 &
player=$!
track "$player"
sleep 1
touch "$flood/go"
peak="$rss_invited"
for ((i = 0; i < 600; i++)); do
  r="$(rss)"
  [ "$r" -gt "$peak" ] && peak="$r"
  [ -e "$flood/flooded" ] && break
  kill -0 "$devices" 2>/dev/null || break
  sleep 0.1
done
[ -e "$flood/flooded" ] || fail "the flood: $(cat "$E2E_TMP/devices.out")"
sleep 1
r="$(rss)"
[ "$r" -gt "$peak" ] && peak="$r"
rss_held="$r"
# Then a new frame of 200 kB to every port, which the budget holds (35 MB in all), and nothing
# more: what the sessions hold for it is given back within about 10 s, while they stay.
touch "$flood/again"
for ((i = 0; i < 300; i++)); do
  [ -e "$flood/held" ] && break
  kill -0 "$devices" 2>/dev/null || break
  sleep 0.1
done
[ -e "$flood/held" ] || fail "the second frame: $(cat "$E2E_TMP/devices.out")"
sleep 0.5
rss_frame="$(rss)"
back=""
for ((i = 0; i < 30; i++)); do
  r="$(rss)"
  if [ $((r - rss_held)) -le 8192 ]; then back="$((i / 2)).$((i % 2 * 5))"; break; fi
  sleep 0.5
done
rss_idle="$r"
touch "$flood/bye"
wait "$devices" || fail "the devices: $(cat "$E2E_TMP/devices.out")"
grep -q '^byes: 200=176$' "$E2E_TMP/devices.out" || fail "BYE answers: $(cat "$E2E_TMP/devices.out")"
sleep 4
rss_after="$(rss)"
wait "$player" || fail "the RTMP player ended with status $?: $(cat "$E2E_TMP/play.out")"
frames="$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$E2E_TMP/play.flv" |
  grep -o '[0-9]*' | head -1)"
cat "$E2E_TMP/devices.out"
echo "RSS: before ${rss_before} kB, 176 sessions ${rss_invited} kB, peak ${peak} kB, after the flood ${rss_held} kB," \
  "with a frame of 200 kB each ${rss_frame} kB, idle ${rss_idle} kB (back to within 8 MB of it in ${back:-more than 15} s)," \
  "after the BYEs ${rss_after} kB;" \
  "RTMP read ${frames:-0} video frames in 10 s"
[ $((peak - rss_before)) -le $((budget_kb + 49152)) ] || fail "RSS rose by $((peak - rss_before)) kB, the budget is ${budget_kb} kB"
[ $((rss_frame - rss_held)) -ge 16384 ] || fail "the second frames were not held (RSS +$((rss_frame - rss_held)) kB)"
[ -n "$back" ] || fail "RSS stayed $((rss_idle - rss_held)) kB above where it was with the sessions idle"
[ $((rss_after - rss_before)) -le 32768 ] || fail "RSS stayed $((rss_after - rss_before)) kB above where it was"
[ "${frames:-0}" -ge 200 ] || fail "RTMP read ${frames:-0} frames during the flood"
drops="$(grep -c "Dropping a video access unit of session device-invite:" "$log" || true)"
echo "drop lines: $drops"
[ "$drops" -ge 1 ] || fail "no access unit was dropped"
[ "$drops" -le 22 ] || fail "$drops drop lines for 11 addresses"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
