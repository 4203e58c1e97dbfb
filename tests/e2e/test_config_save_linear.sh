#!/usr/bin/env bash
# Every step of a save is linear in its size: the centre's Validate of 100,000 keys ("kN": {}, about
# 1.2 MB) costs the server under 2 CPU-s (its utime + stime in /proc, before and after), and is
# refused for its unknown fields; a save of the same 100,000 keys to RTMP's page holds its turn so
# briefly that a small save of the page sent meanwhile is answered within 1 s and stored (sqlite3).
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
/usr/bin/python3 - "$SERVER_PID" "$HTTP_PORT" <<'PY' || fail "the save road"
import http.client, json, os, sys, threading, time
pid, port = sys.argv[1], int(sys.argv[2])
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
wide = {"k%d" % i: {} for i in range(100000)}
def call(method, path, body, timeout=120):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    data = json.dumps(body).encode()
    c.request(method, path, data, {"Content-Type": "application/json"})
    return c
def answer(c):
    r = c.getresponse()
    return r.status, json.loads(r.read() or b"null")
before = cpu()
status, reply = answer(call("POST", "/config/validate", {"plugin": "rtmp", "config": wide}))
spent = cpu() - before
print("validate of 100000 keys: %.2f CPU-s, %d %s" % (spent, status, json.dumps(reply)[:120]))
assert status == 200 and reply["data"]["valid"] is False and "unknown field" in reply["message"], reply["message"][:200]
assert spent < 2.0, "validate of 100000 keys cost %.2f CPU-s" % spent
# The big save is sent whole; the small one goes while the server works on it.
before = cpu()
big = call("PUT", "/config/rtmp", wide)
t0 = time.monotonic()
status, small = answer(call("PUT", "/config/rtmp", {"chunk_size": 8192}, timeout=30))
took = time.monotonic() - t0
big_status, big_reply = answer(big)
spent = cpu() - before
print("small save meanwhile: %.2f s (%d); big save %d; both %.2f CPU-s" % (took, status, big_status, spent))
assert status == 200 and small["code"] == 0, small
assert big_status == 400 and "unknown field" in big_reply["message"], big_reply["message"][:200]
assert took < 1.0, "the small save waited %.2f s" % took
PY
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")" = "chunk_size: 8192" ] ||
  fail "stored: $(sqlite3 "$E2E_TMP/test.db" "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'")"
stop_server TERM
echo ok
