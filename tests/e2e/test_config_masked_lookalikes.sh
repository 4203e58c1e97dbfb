#!/usr/bin/env bash
# Two transcode outputs whose URLs differ only in their passwords show alike ("rtmp://u:****@...");
# the configuration sent back unchanged keeps each one's own password (in config_items, read with
# the sqlite3 shell), passwords holding a quote and a space too, and the audit row says a masked
# secret changed when only one did. A masked form two stored outputs share, sent at neither one's
# place, is refused with 400 naming the field, and nothing is stored.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"
need_python_module yaml python3-yaml

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
api="http://127.0.0.1:${HTTP_PORT}/api/config"
q() { sqlite3 "$db" "$1"; }
call() {
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X "$1" -H 'Content-Type: application/json' --data-binary "$2" "$3"
}
body() { cat "$E2E_TMP/body"; }
stored() { q "SELECT config_value FROM config_items WHERE config_key='plugin.transcode'"; }
version() { q "SELECT version FROM config_items WHERE config_key='plugin.transcode'"; }
# rules <target>...: a save of one rule with these outputs.
rules() {
  /usr/bin/python3 - "$@" <<'PY'
import json, sys
outs = [{"target": t} for t in sys.argv[1:]]
print(json.dumps({"config": {"onpub": {"^live/(.+)$": {"outputs": outs}}}, "persistent": True}))
PY
}
# The configuration as the API shows it, sent back as a save.
sent_back() {
  curl -s "$api/transcode" | /usr/bin/python3 -c 'import json,sys; print(json.dumps({"config": json.load(sys.stdin)["config"], "persistent": True}))'
}

start_server "$E2E_TMP/config.yaml"
a='rtmp://u:aaaaPW1@127.0.0.1:1/live/x'
b='rtmp://u:aaabPW2@127.0.0.1:1/live/x'
c='rtmp://u:q"1 x@127.0.0.1:1/live/y'
d='rtmp://u:q"2 y@127.0.0.1:1/live/y'
[ "$(call PUT "$(rules "$a" "$b" "$c" "$d")" "$api/transcode")" = 200 ] || fail "first save: $(body)"
curl -s "$api/transcode" | grep -q 'rtmp://u:\*\*\*\*@127.0.0.1:1/live/x' || fail "not masked: $(curl -s "$api/transcode")"
before="$(version)"
[ "$(call PUT "$(sent_back)" "$api/transcode")" = 200 ] || fail "save sent back: $(body)"
s="$(stored)"
for pw in aaaaPW1 aaabPW2 'q"1 x' 'q"2 y'; do
  [ "$(grep -cF -- "$pw" <<<"$s")" = 1 ] || fail "password $pw not kept once: $s"
done
/usr/bin/python3 - "$s" "$a" "$b" "$c" "$d" <<'PY' || fail "outputs changed places: $s"
import sys, yaml
text, *want = sys.argv[1:]
got = [o["target"] for o in yaml.safe_load(text)["onpub"]["^live/(.+)$"]["outputs"]]
sys.exit(0 if got == want else 1)
PY

# One password changed alone: the audit's masked texts are alike, and the row says so.
e='rtmp://u:aaacPW3@127.0.0.1:1/live/x'
[ "$(call PUT "$(rules "$a" "$e" "$c" "$d")" "$api/transcode")" = 200 ] || fail "changed password: $(body)"
q "SELECT new_value FROM config_audit_logs WHERE config_key='plugin.transcode' ORDER BY id DESC LIMIT 1" |
  grep -q "a masked secret changed" || fail "audit row does not show the change"
q "SELECT new_value FROM config_audit_logs" | grep -qE "aaa.PW" && fail "a password in clear in the audit"

# Stored [a, e, c, d]: the masked form of a and e sent at a third place names neither of them.
v="$(version)"
masked='rtmp://u:****@127.0.0.1:1/live/x'
[ "$(call PUT "$(rules 'rtmp://127.0.0.1:1/live/n1' 'rtmp://127.0.0.1:1/live/n2' "$masked")" "$api/transcode")" = 400 ] ||
  fail "ambiguous mask not refused: $(body)"
body | grep -qF 'onpub.^live/(.+)$.outputs[2]' || fail "refusal does not name the field: $(body)"
[ "$(version)" = "$v" ] || fail "a refused save was stored"
stored | grep -qF '****' && fail "the mask was stored"
[ "$(stored | grep -c aaaaPW1)" = 1 ] || fail "stored item changed: $(stored)"
stop_server TERM
echo "ok"
