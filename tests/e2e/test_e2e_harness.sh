#!/usr/bin/env bash
# The harness itself: the runner counts a skip (exit 77) as skipped and, with CI=true, as failed,
# and fails a test that says "SKIP:" but exits 0; the listener check refuses each configuration
# that leaves a listener on its default port, and accepts the one write_config makes.
source "$(dirname "$0")/lib.sh"

# The runner, on a folder of made-up tests.
fake="$E2E_TMP/fake"; mkdir -p "$fake" "$E2E_TMP/logs"
cp "$(dirname "$0")/run.sh" "$fake/"
printf 'echo ok\n' >"$fake/test_a_pass.sh"
printf 'echo "SKIP: no peer here"; exit 77\n' >"$fake/test_b_skip.sh"
# Without CI=true unless a case sets it: the suite itself runs under CI=true in CI.
runner() { E2E_LOG_DIR="$E2E_TMP/logs" CI="${RUNNER_CI:-}" timeout 60 bash "$fake/run.sh" /bin/true >"$E2E_TMP/runner.out" 2>&1; }
set +e
runner; rc=$?
set -e
[ "$rc" = 0 ] || fail "a pass and a skip failed the run: $(cat "$E2E_TMP/runner.out")"
grep -qx "e2e: 1 passed, 0 failed, 1 skipped" "$E2E_TMP/runner.out" || fail "summary: $(cat "$E2E_TMP/runner.out")"
grep -qx "e2e: test_b_skip skipped: no peer here" "$E2E_TMP/runner.out" || fail "skip line: $(cat "$E2E_TMP/runner.out")"
set +e
RUNNER_CI=true runner; rc=$?
set -e
[ "$rc" = 1 ] || fail "a skip under CI=true did not fail the run: $(cat "$E2E_TMP/runner.out")"
grep -qx "e2e: 1 passed, 1 failed, 0 skipped" "$E2E_TMP/runner.out" || fail "CI summary: $(cat "$E2E_TMP/runner.out")"
printf 'echo "SKIP: but passing"; exit 0\n' >"$fake/test_c_quiet_skip.sh"
printf 'exit 3\n' >"$fake/test_d_fail.sh"
set +e
runner; rc=$?
set -e
[ "$rc" = 1 ] || fail "a failing test passed the run: $(cat "$E2E_TMP/runner.out")"
grep -qx "e2e: 1 passed, 2 failed, 1 skipped" "$E2E_TMP/runner.out" || fail "summary with failures: $(cat "$E2E_TMP/runner.out")"
grep -qx "e2e failures: test_c_quiet_skip test_d_fail" "$E2E_TMP/runner.out" || fail "failures line: $(cat "$E2E_TMP/runner.out")"

# The listener check: write_config passes; each edit below leaves one listener on a default.
write_config "$E2E_TMP/good.yaml"
(check_listeners "$E2E_TMP/good.yaml") || fail "write_config's configuration was refused"
refused() {  # refused <python edit of the text t> <expected reason>
  /usr/bin/python3 - "$E2E_TMP/good.yaml" "$E2E_TMP/bad.yaml" "$1" <<'PY'
import sys
t = open(sys.argv[1]).read()
exec(sys.argv[3])
open(sys.argv[2], "w").write(t)
PY
  if (check_listeners "$E2E_TMP/bad.yaml") 2>"$E2E_TMP/check.err"; then fail "accepted: $1"; fi
  grep -qF -- "$2" "$E2E_TMP/check.err" || fail "refusal of '$1' does not say '$2': $(cat "$E2E_TMP/check.err")"
}
refused 't = t.replace("127.0.0.1:%s" % "'"$RTMP_PORT"'", ":1935")' "rtmp.tcp.listen_addr is on the default port 1935"
refused 't = t.replace("gb28181:\n  sip:\n    - lan_ip: \"127.0.0.1\"\n      port: '"$SIP_PORT"'\n", "")' "gb28181.sip is not set"
refused 't = t.replace("port: '"$SIP_PORT"'", "port: 5060")' "gb28181.sip[0].port is on the default port 5060"
refused 't = t.replace("srt:\n  listen_addr: \"127.0.0.1:'"$SRT_PORT"'\"\n", "")' "srt.listen_addr is not set"
refused 't = t.replace("127.0.0.1:'"$RTSP_PORT"'", "0.0.0.0:8554")' "rtsp.tcp.listen_addr is on the default port 8554"
refused 't = t.replace("onvif:\n  discover_interval: 0\n", "")' "onvif.discover_interval is not 0"
refused 't = t.replace("127.0.0.1:'"$HTTP_PORT"'", "127.0.0.1:8180")' "global.http.listen_addr is on the default port 8180"
refused 't = t.replace("global:\n", "global:\n  tcp:\n    listen_addr: \"127.0.0.1:50051\"\n", 1)' "global.tcp.listen_addr (gRPC) is on the default port 50051"
refused 't = t.replace("    listen_addr: \"127.0.0.1:0\"", "    listen_addr: \"0.0.0.0:0\"")' "webrtc.udp.listen_addr '0.0.0.0:0' is not on loopback"
refused 't = t.replace("webrtc:\n", "webrtc:\n  port_range: \"udp:9000-9100\"\n")' "webrtc.port_range udp:9000-9100 overlaps"
refused 't += "onvif:\n  listen_addr: \"0.0.0.0:3702\"\n"' "onvif.listen_addr is on the default port 3702"
refused 't = t.replace("webtransport:\n  listen_addr: \"127.0.0.1:'"$WT_PORT"'\"\n", "")' "webtransport.listen_addr is not set"
refused 't = t.replace("127.0.0.1:'"$WT_PORT"'", "0.0.0.0:4433")' "webtransport.listen_addr is on the default port 4433"
# Switched off, a plugin's listener needs no port.
/usr/bin/python3 - "$E2E_TMP/good.yaml" "$E2E_TMP/off.yaml" <<'PY'
import sys
t = open(sys.argv[1]).read()
t = t.replace("srt:\n  listen_addr", "srt:\n  enable: false\n  x_listen_note", 1)
open(sys.argv[2], "w").write(t)
PY
(check_listeners "$E2E_TMP/off.yaml") || fail "a switched-off SRT plugin was refused"
echo ok
