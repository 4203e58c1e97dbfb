#!/usr/bin/env bash
# Stops at any moment of the start: 20 starts with the login on and the app users seeded, each sent
# SIGTERM at a random moment between 0.05 s after the exec and 2 s after "Server started" (in turn
# during the start-up, within 0.1 s of "Server started", and later), though never before the
# process holds its stop signals (/proc/<pid>/status): until then only the dynamic loader runs. Every one
# ends with status 0 and "Server stopped" as its last line, leaves no -journal behind, and its
# database file is not changed after that line (size, mtime and hash when the line appeared
# against after the exit). The starts share four databases; a normal start of each afterwards
# completes the seeding a stop cut: every seeded role ends up on all of its users (sqlite3).
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command sqlite3 sqlite3

write_config "$E2E_TMP/config.yaml"
"$PY" - "$E2E_TMP/config.yaml" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"cut-start-pw\"\n", 1)
open(p, "w").write(s)
PY
check_listeners "$E2E_TMP/config.yaml"
for n in 0 1 2 3 9; do
  sed "s#${E2E_TMP}/test.db#${E2E_TMP}/cut${n}.db#" "$E2E_TMP/config.yaml" >"$E2E_TMP/config${n}.yaml"
done

export OSTRIVEL_SEED_ADMIN_PASSWORD=e2e-cut-secret
timeout 150 "$PY" - "$OSTRIVEL_BIN" "$E2E_TMP" <<'PY' || fail "the starts cut by a stop"
import hashlib, os, random, signal, subprocess, sys, time

BIN, TMP = sys.argv[1], sys.argv[2]
STARTED = b"Server started. Press Ctrl+C to stop."
STOPPED = b"Server stopped"
LOADED = []  # seconds from the exec until the process held its stop signals


def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)


def db_state(db):
    try:
        st = os.stat(db)
        with open(db, "rb") as f:
            return (st.st_size, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    except FileNotFoundError:
        return None


def takes_stop_signals(pid):
    """Whether the process has its stop signals in hand (blocked, for its signal thread). Before
    that only the dynamic loader runs (mapping and linking some 200 libraries), no code of the
    server's: a signal then ends the process by its default action, before anything was opened."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1 == 1
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def run(n, stop_at=None):
    """One start on database n, stopped by SIGTERM `stop_at` = (after, seconds): after the exec or
    after "Server started". Answers the log, the exit status, and the database's state at the line
    "Server stopped" and after the exit."""
    log_path = os.path.join(TMP, f"cut{n}.log")
    db = os.path.join(TMP, f"cut{n}.db")
    with open(log_path, "wb") as log:
        t0 = time.monotonic()
        p = subprocess.Popen([BIN, "-c", os.path.join(TMP, f"config{n}.yaml")], cwd=TMP, stdout=log,
                             stderr=subprocess.STDOUT)
    while p.poll() is None and not takes_stop_signals(p.pid) and time.monotonic() - t0 < 1.0:
        time.sleep(0.0005)
    LOADED.append(time.monotonic() - t0)
    try:
        at_line = None
        sent = False
        started_at = None
        deadline = t0 + 60
        while p.poll() is None and time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                text = f.read()
            if started_at is None and STARTED in text:
                started_at = time.monotonic()
            if not sent:
                after, secs = stop_at
                base = t0 if after == "exec" else started_at
                # (the wait above is bounded: one not holding them a second after its exec is sent
                # the signal all the same)
                if base is not None and time.monotonic() >= base + secs:
                    p.send_signal(signal.SIGTERM)
                    sent = True
            if sent and at_line is None and STOPPED in text:
                at_line = db_state(db)
            time.sleep(0.001)
        if p.poll() is None:
            fail(f"start {n}: still running after 60 s (signal sent: {sent})")
        with open(log_path, "rb") as f:
            text = f.read()
        return text, p.returncode, at_line, db_state(db), (started_at - t0 if started_at is not None else None)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def check(n, text, status, at_line, after, what):
    lines = text.rstrip(b"\n").split(b"\n")
    if status != 0:
        fail(f"{what}: exit status {status}; last lines: {lines[-3:]}")
    if STOPPED not in lines[-1]:
        fail(f"{what}: the last line is {lines[-1]!r}, not Server stopped")
    if b"Received SIGTERM, initiating shutdown..." not in text:
        fail(f"{what}: no stop line")
    if os.path.exists(os.path.join(TMP, f"cut{n}.db-journal")):
        fail(f"{what}: a -journal is left")
    if at_line is not None and at_line != after:
        fail(f"{what}: the database changed after Server stopped: {at_line} -> {after}")


# How long a start takes here (a first start migrates and seeds, a later one does not): the random
# moments cover the whole start and 2 s after it.
spans = []
for what in ("the first calibrating start", "the second calibrating start"):
    text, status, at_line, after, started = run(9, ("started", 0.0))
    if started is None:
        fail(f"{what} never said it started: " + text[-400:].decode(errors="replace"))
    check(9, text, status, at_line, after, what)
    spans.append(started)
print(f"a first start takes about {spans[0]:.2f} s, a later one {spans[1]:.2f} s")

rng = random.Random()
cut_before_started = 0
for i in range(20):
    n = i % 4
    # Three windows in turn, so that every part is hit: the start-up itself, the moment of
    # "Server started" (the seeding runs then), and the 2 s after it.
    window = (i // 4 + n) % 3
    if window == 0:
        stop_at = ("exec", rng.uniform(0.05, spans[0] if i < 4 else spans[1]))
    elif window == 1:
        stop_at = ("started", rng.uniform(0.0, 0.1))
    else:
        stop_at = ("started", rng.uniform(0.0, 2.0))
    text, status, at_line, after, started = run(n, stop_at)
    check(n, text, status, at_line, after, f"start {i} (db {n}, SIGTERM {stop_at[1]:.2f} s after {stop_at[0]})")
    if started is None:
        cut_before_started += 1
    print(f"start {i}: db {n}, SIGTERM {stop_at[1]:.2f} s after {stop_at[0]}: "
          f"{'before' if started is None else 'after'} Server started, status {status}")
print(f"{cut_before_started} of 20 stops came before Server started; the stop signals were held "
      f"{min(LOADED) * 1000:.0f}-{max(LOADED) * 1000:.0f} ms after the exec")
PY

# A normal start on each database completes what a stop cut: the five oldest active app users hold
# both scoped roles (the seeding runs after "Server started", so it is waited for, bounded).
holders() {
  sqlite3 "$1" "SELECT COUNT(*) FROM (SELECT metadata FROM app_users WHERE deleted_at IS NULL AND status = 'active'
    ORDER BY created_at ASC, id ASC LIMIT 5) u
    WHERE EXISTS (SELECT 1 FROM json_each(u.metadata, '\$.roles') WHERE value = 'live_host')
      AND EXISTS (SELECT 1 FROM json_each(u.metadata, '\$.roles') WHERE value = 'customer_agent')"
}
for n in 0 1 2 3; do
  db="$E2E_TMP/cut${n}.db"
  [ -f "$db" ] || continue  # every stop of this database came before it was opened
  echo "db $n before the normal start: $(holders "$db") of 5 users hold both roles"
  start_server "$E2E_TMP/config${n}.yaml"
  for ((i = 0; i < 100; i++)); do [ "$(holders "$db")" = 5 ] && break; sleep 0.1; done
  stop_server TERM
  [ "$SERVER_STATUS" -eq 0 ] || fail "db $n: exit status $SERVER_STATUS"
  got="$(holders "$db")"
  [ "$got" = 5 ] || fail "db $n: $got of the 5 oldest active app users hold both scoped roles after a normal start"
  [ "$(tail -n 1 "$E2E_TMP/server.log" | grep -c 'Server stopped')" -eq 1 ] || fail "db $n: Server stopped is not the last line"
done
echo "ok"
