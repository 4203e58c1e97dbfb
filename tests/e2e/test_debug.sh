#!/usr/bin/env bash
# Diagnostics: /debug/stats has its ten keys in order with this process's memory, /debug/env runs
# the real FFmpeg (and warns without one on PATH) and reports its four checks, unknown paths 404.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/debug"
stats="$(curl -s "$base/stats")"
/usr/bin/python3 - "$stats" "$SERVER_PID" <<'PY' || fail "stats: $stats"
import json, sys
d = json.loads(sys.argv[1])
keys = ["active_tasks", "cpu_usage", "disk_read", "disk_written", "memory_usage", "memory_usage_mb",
        "thread_count", "uptime_secs", "virtual_memory", "virtual_memory_mb"]
assert list(d.keys()) == keys, list(d.keys())
assert d["active_tasks"] == 0
# The server's own resident size, as the kernel tells it (within a few MiB of growth).
rss = int(open("/proc/%s/statm" % sys.argv[2]).read().split()[1]) * 4096
assert abs(d["memory_usage"] - rss) < 32 << 20, (d["memory_usage"], rss)
assert d["memory_usage_mb"] == d["memory_usage"] >> 20
assert d["thread_count"] >= 1
PY
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/stats/x")" = 404 ] || fail "/debug/stats/x not 404"
curl -s "$base/config" | grep -q '^{"enable":true,"enable_runtime_console":false,"runtime_console_port":6669,' \
  || fail "config echo"

env_reply="$(curl -s --max-time 20 "$base/env")"
/usr/bin/python3 - "$env_reply" <<'PY' || fail "env: $env_reply"
import json, sys
c = json.loads(sys.argv[1])["checks"]
assert [x["name"] for x in c] == ["FFmpeg", "Disk Space", "Memory", "Network Ports"], c
assert c[0]["status"] == "Ok" and c[0]["message"].startswith("ffmpeg version"), c[0]
assert c[1]["message"].endswith("% available"), c[1]
assert " MB / " in c[2]["message"], c[2]
assert c[3]["status"] in ("Ok", "Warning"), c[3]
PY
# No FFmpeg child is left behind.
sleep 0.3
[ -z "$({ ps -o pid= --ppid "$SERVER_PID" || true; } | tr -d ' ')" ] || fail "a child of the server remains"
# A cross-origin page may not make the server start programs.
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' "$base/env")" = 403 ] \
  || fail "cross-origin /debug/env not refused"
stop_server

# Without ffmpeg on PATH: the check warns.
write_config "$cfg"
(cd "$E2E_TMP" && PATH=/nonexistent exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
SERVER_PID=$!
track "$SERVER_PID"
wait_for_log "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "server did not start"
env_reply="$(curl -s --max-time 20 "http://127.0.0.1:${HTTP_PORT}/debug/env")"
echo "$env_reply" | grep -q '{"message":"FFmpeg not found in PATH","name":"FFmpeg","status":"Warning"}' \
  || fail "no-ffmpeg env: $env_reply"
echo "PASS"
