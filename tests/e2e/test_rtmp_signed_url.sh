#!/usr/bin/env bash
# Signed RTMP URLs: with authentication on, publish and play need an unexpired expiry
# (hexadecimal Unix seconds) and a secret, the MD5 hex of key + stream path + expiry text.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<YAML
  enable_auth: true
  publish:
    key: "pub-key-e2e"
  subscribe:
    key: "play-key-e2e"
YAML
start_server "$E2E_TMP/config.yaml"
base="rtmp://127.0.0.1:${RTMP_PORT}/live/test"
path="live/test"

sign() { # sign <key> <expiry hex>
  printf '%s' "$1$path$2" | md5sum | cut -d' ' -f1
}
future="$(printf '%x' $(( $(date +%s) + 3600 )))"
past="$(printf '%x' $(( $(date +%s) - 3600 )))"

# refused_publish <query> <log text>: the publisher fails and the server logs the reason.
refused_publish() {
  local q="$1" text="$2"
  publish_stream_bg "${base}${q}" 20 "$E2E_TMP/refused.log"
  wait_exit "$BG_PID" 20
  [ "$EXIT_STATUS" -ne 124 ] || fail "publish with '$q' still running"
  [ "$EXIT_STATUS" -ne 0 ] || fail "publish with '$q' succeeded"
  wait_for_log "$E2E_TMP/server.log" "$text" 10 || fail "no '$text' logged for publish with '$q'"
}
refused_publish "" "auth failed missing secret"
refused_publish "?secret=$(sign pub-key-e2e "$future")" "auth failed missing expire"
refused_publish "?secret=0123456789abcdef0123456789abcdef&expire=$future" "auth failed invalid secret"
refused_publish "?secret=$(sign play-key-e2e "$future")&expire=$future" "auth failed invalid secret"
refused_publish "?secret=$(sign pub-key-e2e "$past")&expire=$past" "auth failed expired"
! grep -qF "Failed to create publisher" "$E2E_TMP/server.log" || fail "a refused publisher reached the stream manager"

# A correctly signed publisher is taken.
publish_stream_bg "${base}?secret=$(sign pub-key-e2e "$future")&expire=$future" 60 "$E2E_TMP/publish.log"
pub_pid="$BG_PID"
good_play="${base}?secret=$(sign play-key-e2e "$future")&expire=$future"
wait_for_stream "$good_play" 20 || fail "signed stream never became playable: $(cat "$E2E_TMP/publish.log")"

# Players: a correct signature plays, missing / wrong / expired ones are refused. A refusal's line
# is written once per client address and reason, then counted: the publishers above were refused
# for the same reasons from the same address, so the players' refusals add no line.
refused_play() {
  local q="$1" text="$2"
  if timeout 20 ffmpeg -nostdin -v error -i "${base}${q}" -t 1 -f null - 2>/dev/null; then
    fail "play with '$q' succeeded"
  fi
  grep -qF -- "$text" "$E2E_TMP/server.log" || fail "no '$text' logged for play with '$q'"
}
refused_play "" "auth failed missing secret"
refused_play "?secret=$(sign pub-key-e2e "$future")&expire=$future" "auth failed invalid secret"
refused_play "?secret=$(sign play-key-e2e "$past")&expire=$past" "auth failed expired"
[ "$(grep -c "auth failed missing secret" "$E2E_TMP/server.log")" = 1 ] || fail "a repeated refusal was logged again"

timeout 30 ffmpeg -nostdin -v error -i "$good_play" -t 3 -map 0:v -f framemd5 "$E2E_TMP/capture.md5" \
  2>"$E2E_TMP/capture.err" || fail "signed play failed: $(cat "$E2E_TMP/capture.err")"
frames="$(grep -vc '^#' "$E2E_TMP/capture.md5")"
[ "$frames" -ge 25 ] || fail "signed 3-second capture holds only $frames frames"
kill -0 "$pub_pid" 2>/dev/null || fail "signed publisher stopped"
# The secret never shows in the log.
! grep -qF "$(sign pub-key-e2e "$future")" "$E2E_TMP/server.log" || fail "publish secret logged in clear"
echo "ok: signed publish and play accepted ($frames frames), bad signatures refused"
