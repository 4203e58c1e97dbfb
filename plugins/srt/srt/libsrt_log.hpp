#pragma once
// libsrt's own lines go through the server's log (its masking and escaping) instead of straight to
// stderr, and through a repeat counter per libsrt call site: a caller can make libsrt complain on
// every handshake (a missing or wrong passphrase), so each such line is written once and then
// counted, however many callers try. Installed once for the process (libsrt's handler is global).
#include <cstdint>

namespace plugin_srt {

void route_libsrt_log();
// Lines libsrt sent since the start, written or counted (for the tests).
std::uint64_t libsrt_lines();

}  // namespace plugin_srt
