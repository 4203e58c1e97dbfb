#!/usr/bin/env bash
# WHEP viewers of a WHIP source that never answers a keyframe request (aiortc's encoder makes a
# keyframe only every eight seconds or so). A viewer joins with the pictures since the last
# keyframe to catch up on; whatever it loses on the way, and whatever keyframe requests follow,
# the pictures keep coming. One aiortc viewer, then two joining at once, each over 18 s from its
# first video packet: at least 90 % of the pictures sent to it (the source's over the window and
# those it joined with) are decoded, and no stretch between two video packets (or before the
# window's end) is longer than a second.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"
WINDOW=18

WHIP_FRAME_LOG="$E2E_TMP/sent.log" timeout 90 "$PY" "$(dirname "$0")/webrtc_whip_client.py" "$base/push/live/src" 75 \
  >"$E2E_TMP/publisher.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/publisher.log" "CONNECTED" 15 || { cat "$E2E_TMP/publisher.log" >&2; fail "WHIP publisher did not connect"; }
# Past the source's first keyframe, so that a viewer joins with pictures behind it to catch up on.
sleep 4

# check <viewer log>: the viewer's window against the pictures the source sent meanwhile.
check() {
  local line
  line="$(grep '^TRACE ' "$1")" || { cat "$1" >&2; fail "$(basename "$1" .log) reported nothing"; }
  "$PY" - "${line#TRACE }" "$E2E_TMP/sent.log" "$(basename "$1" .log)" <<'PY' || fail "$(basename "$1" .log) fell short"
import json, sys
t = json.loads(sys.argv[1])
# What the source sent over the window, and before it the pictures the viewer joined with.
sent = sum(1 for l in open(sys.argv[2]) if t["start"] - t["backlog_s"] <= float(l) <= t["end"])
print(f"{sys.argv[3]}: decoded {t['decoded']} of {sent} pictures sent ({t['backlog_s']} s of them at the join), "
      f"longest gap {t['longest_gap_ms']} ms, {t['packets']} video packets ({t['resent']} resent, {t['lost']} lost), "
      f"{t['nacks']} NACKs, {t['plis']} PLIs")
ok = sent > 0 and t["decoded"] >= 0.9 * sent and t["longest_gap_ms"] <= 1000
sys.exit(0 if ok else 1)
PY
}

timeout 60 "$PY" "$(dirname "$0")/webrtc_whep_trace.py" "$base/play/live/src" "$WINDOW" >"$E2E_TMP/alone.log" 2>&1 ||
  { cat "$E2E_TMP/alone.log" >&2; fail "the single viewer failed"; }
check "$E2E_TMP/alone.log"

pids=()
for v in first second; do
  timeout 60 "$PY" "$(dirname "$0")/webrtc_whep_trace.py" "$base/play/live/src" "$WINDOW" >"$E2E_TMP/$v.log" 2>&1 &
  pids+=($!); track $!
done
for i in 0 1; do wait "${pids[$i]}" || true; done
check "$E2E_TMP/first.log"
check "$E2E_TMP/second.log"

stop_server
echo "PASS: webrtc whep whip source"
