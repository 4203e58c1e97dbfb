#!/usr/bin/env bash
# WS-Discovery probe: the ONVIF test binary probes a python stand-in on loopback (unicast, no
# multicast group), which checks the Probe and answers with a duplicate, a camera under another
# namespace prefix, an answer naming another host, an answer to another Probe and junk: two
# devices are found, each at the address its answer came from.
source "$(dirname "$0")/lib.sh"

tests_bin="$(dirname "$OSTRIVEL_BIN")/../tests/onvif_tests"
[ -x "$tests_bin" ] || fail "ONVIF test binary not built: $tests_bin"
port="$(free_udp_port)"; xport="$(free_port)"
/usr/bin/python3 "$(dirname "$0")/peers/wsd_stub.py" "$port" "$xport" >"$E2E_TMP/stub.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/stub.log" "stub ready" 10 || fail "stub did not start: $(cat "$E2E_TMP/stub.log")"
OSTRIVEL_ONVIF_TEST_STUB_PORT="$port" timeout 20 "$tests_bin" --gtest_also_run_disabled_tests --gtest_filter='OnvifProbe.DISABLED_ExternalStub' >"$E2E_TMP/probe.log" 2>&1 ||
  fail "probe run failed: $(tail -30 "$E2E_TMP/probe.log")"
wait_for_log "$E2E_TMP/stub.log" "probe ok" 5 || fail "the stub judged the probe: $(cat "$E2E_TMP/stub.log")"
grep -q "device 127.0.0.1:${xport}" "$E2E_TMP/probe.log" || fail "first camera not found"
grep -q "device 127.0.0.2:${xport}" "$E2E_TMP/probe.log" || fail "camera under the wsdd prefix not found"
# The answer of 127.0.0.1 that names 127.0.0.4 is that camera again: no device on 127.0.0.4.
[ "$(grep -c "Skipping duplicate device: 127.0.0.1:${xport}" "$E2E_TMP/probe.log")" = 2 ] || fail "duplicates not skipped twice"
grep -q "127.0.0.4:" "$E2E_TMP/probe.log" && fail "an answer entered the host it named as a device"
grep -q "127.0.0.3" "$E2E_TMP/probe.log" && fail "an answer to another Probe was counted"
grep -q "Discovery completed: found 2 device(s)" "$E2E_TMP/probe.log" || fail "completion line"
echo "PASS"
