#pragma once
// Anyone may POST offers as fast as they like: the lines an offer writes before it has become a
// session (its steps, its failure, the close of what it made) are written once per client
// address and kind, then counted, so a flood of bad offers adds a bounded amount to the log.
#include <chrono>
#include <string_view>

#include "base/log_repeats.hpp"

namespace plugin_webrtc {

inline ostrivel::RepeatLog::Keyed& offer_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

// Whether an offer's line of this kind is to be written now; always for an offer of no known
// address (made in-process).
inline bool offer_line(std::string_view source, std::string_view kind) {
  return source.empty() || offer_lines().first(source, kind);
}

}  // namespace plugin_webrtc
