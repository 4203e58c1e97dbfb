#!/usr/bin/env bash
# A publisher that drops and comes back within the reconnection wait keeps its players:
# a player started on the first publish session goes on receiving the second one.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  publish:\n    wait_close_timeout: 20/' "$E2E_TMP/config.yaml"
# rtmp is the last section: these lines extend it.
cat >>"$E2E_TMP/config.yaml" <<YAML
  publish:
    wait_close_timeout: 20
YAML
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/test"

publish_stream_bg "$url" 60 "$E2E_TMP/pub1.log"
pub1="$BG_PID"
wait_for_stream "$url" 20 || fail "stream never became playable"

ffmpeg -nostdin -v error -i "$url" -map 0 -c copy -f flv "$E2E_TMP/out.flv" >"$E2E_TMP/player.log" 2>&1 &
player="$!"
track "$player"
wait_for_log "$E2E_TMP/server.log" "Starting player loop" 20 || fail "player never started"
player_start="$(date +%s.%N)"
sleep 4
[ -s "$E2E_TMP/out.flv" ] || fail "player wrote nothing from the first publish session"

# The first publisher drops without unpublishing.
kill -KILL "$pub1"
wait_exit "$pub1" 10
# What the player can hold of the first session: its time with the player, plus the
# group of pictures it starts with (at most 50 frames).
pub1_secs="$(python3 -c "import time; print(time.time() - $player_start)")"
wait_for_log "$E2E_TMP/server.log" "Publisher moved to waiting reconnect state" 20 || fail "publisher drop not parked for reconnection"
kill -0 "$player" 2>/dev/null || fail "player cut off when the publisher dropped: $(cat "$E2E_TMP/player.log")"

sleep 1
publish_stream_bg "$url" 60 "$E2E_TMP/pub2.log"
pub2="$BG_PID"
sleep 12
kill -0 "$pub2" 2>/dev/null || fail "second publisher stopped: $(cat "$E2E_TMP/pub2.log")"
kill -0 "$player" 2>/dev/null || fail "player cut off after the reconnection: $(cat "$E2E_TMP/player.log")"
kill -INT "$player"
wait_exit "$player" 20

frames="$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$E2E_TMP/out.flv" | tr -dc 0-9)"
# The first session alone gives at most 25 fps over its lifetime plus a buffered group of pictures.
limit1="$(python3 -c "print(int(25 * $pub1_secs) + 50)")"
[ -n "$frames" ] && [ "$frames" -gt $((limit1 + 25)) ] ||
  fail "player holds $frames video frames; the first session alone gives up to $limit1"
echo "ok: player kept playing across the reconnection ($frames frames, first session at most $limit1)"
