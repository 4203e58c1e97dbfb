#pragma once
// Stream quality of one ping: the server's figures of a published stream, the client's own
// figures from the ping payload, and how the two are merged into the heartbeat.
#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/handlers/stream_summary.hpp"
#include "room/reporting/records.hpp"

namespace ostrivel::room::reporting {

// From the registry's summary of a stream; the flags are those the member announced.
StreamInfo server_stream(const http::StreamSummary& s, bool has_audio, bool has_video);
// No record: no audio, no video, all zero, the announced flags.
StreamInfo empty_stream(bool has_audio, bool has_video);

struct ClientFigures {
  StreamInfo upstream;
  std::vector<DownStreamInfo> downstream;
  bool reported = false;  // any figure non-zero or true
};
// The down-stream entries one heartbeat holds at most.
inline constexpr std::size_t kMaxDownstreamPerPing = 64;

// The ping payload's "upstream" object and "downstream" array; none when it is not an object.
std::optional<ClientFigures> client_figures(const nlohmann::json& payload);
// Whether any figure of the upstream or of the down-stream entries is non-zero or true.
bool client_reported(const ClientFigures& f);

// Number conversions of the payload.
std::uint32_t payload_u32(const nlohmann::json& v);
std::uint32_t payload_volume(const nlohmann::json& v);

std::optional<VideoQuality> merge_video(const std::optional<VideoQuality>& a, const std::optional<VideoQuality>& b);
StreamInfo merge_stream(const StreamInfo& client, const StreamInfo& server, bool upstream);
// Client entries in order (merged with the server's entry of the same user), then the server's rest.
std::vector<DownStreamInfo> merge_downstream(std::vector<DownStreamInfo> client, std::vector<DownStreamInfo> server);
// Raises the total bitrate to at least audio plus video (saturating).
void raise_bitrate(StreamInfo& s);

}  // namespace ostrivel::room::reporting
