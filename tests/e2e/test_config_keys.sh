#!/usr/bin/env bash
# One key set per record, with curl, sqlite3 and ffprobe. The keys each plugin's reader takes come
# from the centre's schema records (the readers' own tables); for every field read under more than
# one key, each key is saved, stored as sent, and read back in force after a restart (RTMP's by its
# start-up line and by the chunk size a player is told); a key no reader takes (another case, a
# camelCase) gets 400; two keys of one field in one save (the API's or the centre's) get 400 naming
# both; a second key of a stored field replaces it, one key stored. A name no plugin has is stored within the 256 KiB bound
# (3 MB refused) and named by one WARN at the next start; customer-service, which has no schema, is
# judged by its reader's keys; a file section naming one cluster field and a stored cluster change
# are both in force after a restart; `enable` is known everywhere; `[1,2]`, `"text"` and `{"!x":1}`
# are stored as given; the configuration file read answers no foreign origin.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || skip "sqlite3 shell missing"
command -v ffprobe >/dev/null || skip "ffprobe missing"

# With the gRPC service on, the configuration file read is answered through it.
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<'YAML'
cluster:
  enable: true
  allocation:
    ticket_ttl: 45
live:
  enable: true
meeting:
  enable: true
YAML
db="$E2E_TMP/test.db"
base="http://127.0.0.1:${HTTP_PORT}"
q() { sqlite3 "$db" "$1"; }
body() { head -c 400 "$E2E_TMP/body"; }
put() {  # put <plugin> <config JSON>: the status
  printf '{"config":%s,"persistent":true}' "$2" >"$E2E_TMP/req"
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/req" "$base/api/config/$1"
}
reset() { curl -s -o /dev/null -w '%{http_code}' -X POST "$base/config/reset/$1"; }
page_save() {  # page_save <plugin> <page JSON>: the status of the centre's Save
  printf '%s' "$2" >"$E2E_TMP/req"
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/req" "$base/config/$1"
}
stored() { q "SELECT config_value FROM config_items WHERE config_key='plugin.$1'"; }
rtmp_chunk_line() { sed -n 's/.*RTMP plugin initialized: .*chunk_size=\([0-9]*\).*/\1/p' "$E2E_TMP/server.log" | tail -1; }

start_server "$E2E_TMP/config.yaml"
grep -F "Unknown field 'enable'" "$E2E_TMP/server.log" && fail "enable named as unknown"
grep -F "Cluster configuration ignored" "$E2E_TMP/server.log" && fail "the file's cluster section was ignored"
# The configuration file read carries CORS headers only for an origin of http.cors_origins.
[ "$(curl -s -D "$E2E_TMP/head" -o /dev/null -w '%{http_code}' -H 'Origin: http://elsewhere.example' "$base/api/config/file")" = 200 ] ||
  fail "the file read: $(cat "$E2E_TMP/head")"
grep -qi '^Access-Control-Allow-Origin' "$E2E_TMP/head" && fail "the file read answers a foreign origin: $(cat "$E2E_TMP/head")"

# The cases, from the schema records: plugin|key|field|value|value in force|another key of the
# field|all its keys (keys dotted from the section down; the value is one other than the one in force).
/usr/bin/python3 - "$base" "$E2E_TMP" "$(free_udp_port)" >"$E2E_TMP/cases" <<'PY' || fail "the cases: $(cat "$E2E_TMP/cases")"
import json, sys, urllib.error, urllib.request
base, tmp, udp_port = sys.argv[1:4]
get = lambda p: json.load(urllib.request.urlopen(base + p, timeout=10))
strings = {"output_dir": tmp + "/hls-out", "passphrase": "passphrase-0123456789", "port_range": "udp:41000-41100",
           "download_storage_path": tmp + "/gb-dl", "media_transport": "tcp_passive", "ffmpeg_path": "/usr/bin/ffmpeg",
           "stream_prefix": "e2e", "record_path": tmp + "/test-rec"}
n = 0
for p in get("/config")["data"]["plugin_list"]:
    name = p["name"]
    if not p["has_schema"] or name == "global":
        continue
    schema = get("/config/schema/" + name)["data"]
    keys = schema.get("keys", {})
    try:
        config = get("/api/config/" + name)["config"]
    except urllib.error.HTTPError:  # nothing in force until the plugin runs: its registered defaults
        config = get("/config/schema/" + name)["data"].get("defaults", {})
    for path, spellings in sorted(keys.items()):
        if len(spellings) < 2 or "[" in path or "{" in path:
            continue
        # The publish and subscribe sections have one reader, whichever plugin they are in.
        if path.startswith(("publish.", "subscribe.")) and name != "rtmp":
            continue
        def at(doc):
            for part in path.split("."):
                doc = doc.get(part) if isinstance(doc, dict) else None
            return doc
        field = path.split(".")[-1]
        v = at(config)
        if v is None:
            v = at(schema.get("defaults") or {})
        if v is None:
            v = next((f.get("default") for f in schema.get("fields", []) if f.get("name") == path), None)
        if isinstance(v, bool): new = not v
        elif isinstance(v, int): new = v - 1 if v > 0 and field.endswith(("max", "max_ms")) else v + 1
        elif isinstance(v, float): new = v + 0.5
        elif field == "listen_addr": new = "127.0.0.1:" + udp_port
        elif isinstance(v, str) or v is None: new = strings.get(field, (v or "") + "x")
        elif field == "ice_servers": new = (v or []) + [{"urls": ["stun:127.0.0.1:1"]}]
        elif isinstance(v, list): new = v + ["stun:127.0.0.1:1"]
        else: new = None
        if new is None:
            print("# %s %s: no value to try" % (name, path), file=sys.stderr)
            continue
        up = path.split(".")[:-1]
        for i, key in enumerate(spellings):
            other = spellings[(i + 1) % len(spellings)]
            print("%s|%s|%s|%s|%s|%s|%s" % (name, ".".join(up + [key]), path, json.dumps(new), json.dumps(v),
                                            ".".join(up + [other]), ",".join(spellings)))
            n += 1
if n < 60:
    sys.exit("only %d keys" % n)
PY
echo "$(wc -l <"$E2E_TMP/cases") keys to save"

# nest <dotted key> <JSON value>: the object that holds the value under the key's path.
nest() { /usr/bin/python3 -c 'import json,sys; k=sys.argv[1].split("."); v=json.loads(sys.argv[2])
for p in reversed(k): v={p: v}
print(json.dumps(v))' "$1" "$2"; }
# has_only <plugin> <dotted key> <keys of the field>: the stored item holds that key of the field, no other.
has_only() {
  stored "$1" | /usr/bin/python3 -c 'import sys,yaml
doc=yaml.safe_load(sys.stdin) or {}
key=sys.argv[1].split("."); spellings=sys.argv[2].split(",")
for p in key[:-1]: doc=doc.get(p, {})
held=[s for s in spellings if s in doc]
sys.exit(0 if held==[key[-1]] else "held: %s" % held)' "$2" "$3"
}
/usr/bin/python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml missing"

# Each key: stored as sent, one key of the field; another key of it saved next replaces it; two
# keys of it in one save are refused naming both, and change nothing.
declare -A last
while IFS='|' read -r plugin key path value orig okey spellings; do
  [ "$(reset "$plugin")" = 200 ] || fail "reset $plugin"
  [ "$(put "$plugin" "$(nest "$key" "$value")")" = 200 ] || fail "$plugin $key=$value refused: $(body)"
  has_only "$plugin" "$key" "$spellings" || fail "$plugin $key: not stored as sent: $(stored "$plugin")"
  if [ "$orig" != null ]; then
    [ "$(put "$plugin" "$(nest "$okey" "$orig")")" = 200 ] || fail "$plugin $okey=$orig refused: $(body)"
    has_only "$plugin" "$okey" "$spellings" || fail "$plugin: $okey after $key: $(stored "$plugin")"
  fi
  before="$(stored "$plugin")"
  both="$(/usr/bin/python3 -c 'import json,sys; a,b,v=sys.argv[1],sys.argv[2],json.loads(sys.argv[3]); d={a.split(".")[-1]: v, b.split(".")[-1]: v}
for p in reversed(a.split(".")[:-1]): d={p: d}
print(json.dumps(d))' "$key" "$okey" "$value")"
  [ "$(put "$plugin" "$both")" = 400 ] || fail "$plugin $key and $okey in one save: $(body)"
  body | grep -qF "\`${key##*.}\`" && body | grep -qF "\`${okey##*.}\`" || fail "$plugin: the refusal names not both: $(body)"
  [ "$(stored "$plugin")" = "$before" ] || fail "$plugin: the refused save changed the item"
  # The centre's Save alike, also when one of the keys holds the value in force.
  [ "$(page_save "$plugin" "$both")" = 400 ] || fail "$plugin $key and $okey in one page: $(body)"
  body | grep -qF "\`${key##*.}\`" && body | grep -qF "\`${okey##*.}\`" || fail "$plugin: the page's refusal names not both: $(body)"
  [ "$(stored "$plugin")" = "$before" ] || fail "$plugin: the refused page changed the item"
  last["$plugin|$path"]="$key|$value"
done < <(grep -v '^#' "$E2E_TMP/cases")

# Keys no reader takes: the upper-case and camelCase forms of each field's name.
while IFS='|' read -r plugin key path value orig okey spellings; do
  field="${path##*.}"; prefix="${path%"$field"}"
  for wrong in "$(echo "$field" | tr a-z A-Z)" "$(echo "$field" | sed -E 's/_([a-z])/\U\1/g')"; do
    case ",$spellings," in *",$wrong,"*) continue ;; esac
    [ "$wrong" = "$field" ] && continue
    before="$(stored "$plugin")"
    [ "$(put "$plugin" "$(nest "$prefix$wrong" "$value")")" = 400 ] || fail "$plugin $prefix$wrong taken: $(body)"
    [ "$(stored "$plugin")" = "$before" ] || fail "$plugin $prefix$wrong stored"
  done
done < <(grep -v '^#' "$E2E_TMP/cases" | sort -t'|' -k1,1 -k3,3 -u)

# The last key of each field stays stored; after a restart each is in force.
for entry in "${!last[@]}"; do
  plugin="${entry%%|*}"; path="${entry#*|}"; key="${last[$entry]%%|*}"; value="${last[$entry]#*|}"
  [ "$(put "$plugin" "$(nest "$key" "$value")")" = 200 ] || fail "$plugin $key: $(body)"
done

# A name no plugin has: 3 MB refused, a small item stored; customer-service by its reader's keys.
/usr/bin/python3 -c 'import json; print(json.dumps({"config": {"a": "x" * 3000000}, "persistent": True}))' >"$E2E_TMP/big"
big() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data-binary "@$E2E_TMP/big" "$base/api/config/$1"; }
[ "$(big nosuchplugin)" = 400 ] || fail "3 MB to a name no plugin has: $(body)"
[ -z "$(stored nosuchplugin)" ] || fail "3 MB stored"
[ "$(put nosuchplugin '{"chunk_size":4096}')" = 200 ] || fail "a small item to a name no plugin has: $(body)"
stored nosuchplugin | grep -q 'chunk_size: 4096' || fail "not stored: $(stored nosuchplugin)"
/usr/bin/python3 -c 'import json; print(json.dumps({"config": {"recording_dir": "x" * 3000000}, "persistent": True}))' >"$E2E_TMP/big"
[ "$(big customer-service)" = 400 ] || fail "3 MB field to customer-service: $(body)"
[ "$(put customer-service '{"recording_dri":"/tmp"}')" = 400 ] || fail "customer-service took a key its reader does not: $(body)"
[ "$(put customer-service '{"max_sessions":5,"session_timeout_secs":60,"auto_record":false,"recording_dir":"/tmp/cs"}')" = 200 ] ||
  fail "customer-service refused its own keys: $(body)"
[ -z "$(stored customer-service | grep -v -E '^(max_sessions|session_timeout_secs|auto_record|recording_dir):')" ] ||
  fail "customer-service stored: $(stored customer-service)"

# The cluster: a stored change beside the file's section.
[ "$(put cluster '{"sync":{"server_id":"stored-node"}}')" = 200 ] || fail "cluster save: $(body)"

# Configurations that are no mapping of fields, stored as given (on the debug plugin's item).
while IFS='|' read -r config want; do
  [ "$(put sei "$config")" = 200 ] || fail "$config: $(body)"
  [ "$(stored sei)" = "$(printf '%b' "$want")" ] || fail "$config stored as: $(stored sei)"
done <<'CASES'
[1,2]|- 1\n- 2
"text"|text
{"!x":1}|'!x': 1
CASES

stop_server TERM
start_server "$E2E_TMP/config.yaml"
[ "$(grep -cF "Unknown section 'nosuchplugin'" "$E2E_TMP/server.log")" = 1 ] || fail "no one WARN for the stored name no plugin has"
grep -F "Unknown field 'enable'" "$E2E_TMP/server.log" && fail "enable named as unknown"
grep -F "Cluster configuration ignored" "$E2E_TMP/server.log" && fail "the cluster's stored change was ignored"
grep -qF "Initializing cluster plugin, server_id: stored-node" "$E2E_TMP/server.log" || fail "the stored cluster change is not in force"
ttl="$(curl -s "$base/api/config/cluster" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["config"]["allocation"]["ticket_ttl"])')"
[ "$ttl" = 45 ] || fail "the file's ticket_ttl is not in force: $ttl"
for entry in "${!last[@]}"; do
  plugin="${entry%%|*}"; path="${entry#*|}"; key="${last[$entry]%%|*}"; value="${last[$entry]#*|}"
  got="$(curl -s "$base/api/config/$plugin" | /usr/bin/python3 -c 'import json,sys; c=json.load(sys.stdin)["config"]
for p in sys.argv[1].split("."): c=c.get(p) if isinstance(c, dict) else None
print(json.dumps(c))' "$key")"
  # A secret reads back masked.
  [ "$got" = "$value" ] || [ "$got" = '"****"' ] || fail "$plugin $key: $got in force after the restart, $value saved"
done

# RTMP, each of its keys in turn: the start-up line and the size a player is told.
for key in chunk_size ChunkSize chunksize; do
  stop_server TERM
  size=$((5000 + ${#key}))
  q "UPDATE config_items SET config_value='$key: $size' WHERE config_key='plugin.rtmp'"
  start_server "$E2E_TMP/config.yaml"
  [ "$(rtmp_chunk_line)" = "$size" ] || fail "rtmp $key=$size: the plugin started with $(rtmp_chunk_line)"
  seen="$(timeout 3 ffprobe -v debug "rtmp://127.0.0.1:${RTMP_PORT}/live/none" 2>&1 </dev/null | sed -n 's/.*New incoming chunk size = \([0-9]*\).*/\1/p' | head -1 || true)"
  [ "$seen" = "$size" ] || fail "rtmp $key=$size: a player was told $seen"
done
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
echo "PASS: one key set per record"
