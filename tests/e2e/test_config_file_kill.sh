#!/usr/bin/env bash
# kill -9 during saves of the configuration file (POST /api/config/file, ~1 MB each): every backup
# under its final name holds whole one of the texts the file ever had, the file itself is whole,
# and no temporary file ("config.yaml.tmp.XXXXXX") is left once the server has started again.
source "$(dirname "$0")/lib.sh"
need_command curl curl

KILLS="${KILLS:-50}"
# The server starts from a small file of its own; the saves replace config.yaml, which
# OSTRIVEL_CONFIG names (so no start has to read a 1 MB file).
cfg="$E2E_TMP/start.yaml"
write_config "$cfg"
saved="$E2E_TMP/config.yaml"
printf 'first: 1\n' >"$saved"
export OSTRIVEL_CONFIG="$saved"
mkdir -p "$E2E_TMP/texts"
# The digests of every text the file had: the first one, then what each save posts.
sha256sum <"$saved" | cut -d' ' -f1 >"$E2E_TMP/digests"

# texts/<n>.json: what save n posts, a mapping and a comment of about 1 MB; three
# texts are enough, as a backup cut short matches none of them.
/usr/bin/python3 - "$E2E_TMP" <<'PY'
import hashlib, json, sys
tmp = sys.argv[1]
with open(f"{tmp}/digests", "a") as d:
    for n in range(3):
        text = f"save: {n}\n" + "".join(f"# save {n} line {i:05d} " + "x" * 100 + "\n" for i in range(8000))
        d.write(hashlib.sha256(text.encode()).hexdigest() + "\n")
        json.dump({"content": text, "reload": False}, open(f"{tmp}/texts/{n}.json", "w"))
PY

started=$SECONDS
leftovers=0
for ((k = 0; k < KILLS; k++)); do
  leftovers=$((leftovers + $(ls "$E2E_TMP" | grep -c '^config\.yaml\.tmp\.' || true)))
  start_server "$cfg"
  # A temporary file of a killed save is gone by the time the server answers.
  left="$(ls "$E2E_TMP" | grep -c '^config\.yaml\.tmp\.' || true)"
  [ "$left" = 0 ] || fail "temporary files after start $k: $(ls "$E2E_TMP" | grep '^config\.yaml\.tmp\.')"
  posts=()
  for j in 0 1 2; do
    curl -s -o /dev/null --max-time 10 -H 'Content-Type: application/json' \
      --data-binary "@$E2E_TMP/texts/$j.json" "http://127.0.0.1:${HTTP_PORT}/api/config/file" &
    posts+=($!)
    track $!
  done
  # Somewhere within the three saves (about 50 ms each): a backup or the file being written.
  sleep "0.$((RANDOM % 2))$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  for p in "${posts[@]}"; do wait "$p" 2>/dev/null || true; done
done
start_server "$cfg"
left="$(ls "$E2E_TMP" | grep -c '^config\.yaml\.tmp\.' || true)"
[ "$left" = 0 ] || fail "temporary files after the last start"
stop_server

echo "temporary files left by the kills, removed at the next start: $leftovers"
/usr/bin/python3 - "$E2E_TMP" "$KILLS" "$((SECONDS - started))" <<'PY' || fail "a backup or the file is not whole"
import glob, hashlib, os, sys
tmp, kills, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
digest = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
known = set(open(f"{tmp}/digests").read().split())
backups = sorted(glob.glob(f"{tmp}/config.yaml.bak.*"))
bad = [(b, os.path.getsize(b)) for b in backups if digest(b) not in known]
assert not bad, bad
assert digest(f"{tmp}/config.yaml") in known, os.path.getsize(f"{tmp}/config.yaml")
print(f"{kills} kills during {kills * 3} saves in {secs} s: {len(backups)} backups, all whole; "
      "no temporary file left after any start")
PY
echo "PASS"
