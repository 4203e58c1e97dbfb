/*
 * Turns RFC 3339 texts into system-clock instants through the base parser.
 */
#include "gb28181/time.hpp"

namespace plugin_gb28181 {

std::optional<ParsedTime> parse_rfc3339(std::string_view text, std::string* error) {
  auto p = ostrivel::base::parse_rfc3339(text, error);
  if (!p) return std::nullopt;
  // The cast drops what is finer than the system clock's tick.
  return ParsedTime{std::chrono::time_point_cast<SysTime::duration>(p->instant), p->offset_minutes};
}

SysTime parse_db_time(std::string_view text) {
  if (auto p = parse_rfc3339(text)) return p->instant;
  // Rows written by other tools: "YYYY-MM-DD HH:MM:SS", in UTC.
  if (text.size() == 19 && text[10] == ' ') {
    // With the Z the 19 characters become 20, and the offset reads as zero.
    if (auto p = parse_rfc3339(std::string(text) + "Z")) return p->instant;
  }
  return std::chrono::system_clock::now();
}

}  // namespace plugin_gb28181
