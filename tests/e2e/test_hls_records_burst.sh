#!/usr/bin/env bash
# The stored HLS recordings listed from a large folder: a burst of listings from many clients at
# once costs about one walk of the folder, not one per request, and the listing stays whole.
source "$(dirname "$0")/lib.sh"
need_command curl "curl"

# The folder HLS recordings are written to, below the server's working directory.
rec="$E2E_TMP/recordings"
python3 - "$rec" <<'PY'
import os, sys
root = sys.argv[1]
for s in range(400):
    d = os.path.join(root, "live", "s%03d" % s, "20260101-000000")
    os.makedirs(d)
    for k in range(40):
        open(os.path.join(d, "%d.ts" % k), "wb").close()
PY
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="http://127.0.0.1:${HTTP_PORT}/hls/record/records"

total="$(curl -s --max-time 10 "$url" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')"
[ "$total" = 400 ] || fail "the listing names $total recordings, not 400"

ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
before="$(ticks)"
# 240 listings, 24 at once, from several source addresses.
seq 1 240 | xargs -P 24 -I{} sh -c 'curl -s -o /dev/null --max-time 30 --interface 127.0.0.$(( {} % 7 + 2 )) "$0"' "$url"
after="$(ticks)"
spent=$((after - before))
echo "CPU ticks for 240 listings of 16,000 files: $spent"
total="$(curl -s --max-time 10 "$url" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')"
[ "$total" = 400 ] || fail "after the burst the listing names $total recordings"
# The replies themselves cost tens of ticks; a walk per request cost over 3,000.
[ "$spent" -lt 300 ] || fail "240 listings spent $spent CPU ticks"
stop_server
echo "PASS"
