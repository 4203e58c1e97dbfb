#pragma once
// Server-sent event framing: the response head and "data: <json>\n\n" events.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivel::http {

struct TrackSnapshotEntry;

std::string sse_head(std::string_view origin);
// "data: " + compact JSON + "\n\n"; empty when the value cannot be serialised.
std::string sse_event(const nlohmann::json& value);
// The track record of one ring-buffer entry; `now_ms` when its write time cannot be parsed.
nlohmann::json track_event_record(const TrackSnapshotEntry& entry, std::uint64_t now_ms);
// Milliseconds since the epoch of "%Y-%m-%dT%H:%M:%S%.3fZ"; 0 when the text does not parse.
bool parse_write_time_ms(std::string_view text, std::uint64_t& out);

}  // namespace ostrivel::http
