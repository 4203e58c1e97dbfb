// The heartbeat and counter reports of a member's ping: what the server knows of the member's
// published stream and of the streams of the others in the room, merged with the figures the
// client sends in the ping.
#include <boost/algorithm/string/trim.hpp>

#include <set>
#include <string_view>

#include "base/log.hpp"
#include "http/handlers/stream_summary.hpp"
#include "manager/stream/stream_manager.hpp"
#include "room/reporting/ping_stats.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
using namespace reporting;

// The room id as one whole segment of the path ("live/r1/u1" holds r1; "live/r10/u1" does not).
bool has_segment(std::string_view path, std::string_view segment) {
  if (segment.empty()) return false;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == segment) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The stream path of a member: its stored one while that stream lives, else a live stream of
// its own in the registry: a path ending in "/{user}" under the room. Another member's stream
// (the host's, say) is never taken for it.
std::optional<std::string> resolve_path(manager::stream::StreamManager& m, const std::optional<std::string>& stored,
                                        const std::string& room_id, const std::string& user_id, bool scan) {
  if (stored && m.has_stream(*stored)) return stored;
  if (!scan || user_id.empty()) return std::nullopt;
  const std::string suffix = "/" + user_id;
  for (const auto& p : m.stream_paths()) {
    if (p.size() <= suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string_view above(p.data(), p.size() - suffix.size());
    if (has_segment(above, room_id) && m.has_stream(p)) return p;
  }
  return std::nullopt;
}
}  // namespace

void RoomService::set_stream_manager(std::shared_ptr<manager::stream::StreamManager> m) {
  std::lock_guard l(streams_mu_);
  streams_ = std::move(m);
}

void RoomService::flush_kv(const std::string& room_id, std::uint32_t count_code, std::uint32_t distribution_code) {
  kv_stats_.step(room_id, [&](room::KvStats& k) {
    k.count(count_code);
    k.distribute(distribution_code, 0);
  });
  kv_stats_.drain_to_sink(room_id);
}

void RoomService::report_ping(const std::shared_ptr<Room>& room, const std::string& user_id,
                              const ClientJoinInfo& info, const nlohmann::json* payload) {
  std::shared_ptr<manager::stream::StreamManager> streams;
  {
    std::lock_guard l(streams_mu_);
    streams = streams_;
  }
  StreamInfo up;
  std::vector<DownStreamInfo> down;
  auto me = room->get_user(user_id);
  if (streams && me) {
    const auto media = me->media();
    const bool publishing = media.has_audio || media.has_video || media.has_aux_video;
    auto path = resolve_path(*streams, me->stream_path(), room->id(), user_id, publishing);
    if (path && path != me->stream_path()) me->set_stream_path(path);
    std::optional<http::StreamSummary> sum;
    if (path) sum = http::get_stream_summary(*streams, *path);
    up = sum ? server_stream(*sum, media.has_audio, media.has_video) : empty_stream(media.has_audio, media.has_video);
    if (sum)
      log.debug("build_upstream: stream={}, video_bitrate={}, audio_bitrate={}", *path,
                up.video ? up.video->bitrate : 0, up.audio ? up.audio->bitrate : 0);
    for (const auto& other : room->user_list()) {
      if (other.id == user_id) continue;
      if (down.size() >= kMaxDownstreamPerPing) break;
      auto u = room->get_user(other.id);
      auto p = resolve_path(*streams, u ? u->stream_path() : std::nullopt, room->id(), other.id, true);
      if (!p) continue;
      auto os = http::get_stream_summary(*streams, *p);
      const auto om = u ? u->media() : MediaState{};
      down.push_back(DownStreamInfo{other.id, os ? server_stream(*os, om.has_audio, om.has_video)
                                                      : empty_stream(om.has_audio, om.has_video)});
    }
  } else if (me) {
    const auto media = me->media();
    up = empty_stream(media.has_audio, media.has_video);
  }
  std::optional<ClientFigures> client;
  if (payload) client = client_figures(*payload);
  if (client) {
    // What the client says it receives counts only for the others in the room, each once, and
    // for at most as many as the ping may carry.
    std::set<std::string> seen;
    std::erase_if(client->downstream, [&](const DownStreamInfo& d) {
      if (d.str_user_id == user_id || seen.size() >= kMaxDownstreamPerPing || !room->get_user(d.str_user_id)) return true;
      return !seen.insert(d.str_user_id).second;
    });
    client->reported = client_reported(*client);
  }
  if (client && client->reported) {
    up = merge_stream(client->upstream, up, true);
    down = merge_downstream(std::move(client->downstream), std::move(down));
  } else {
    raise_bitrate(up);
    for (auto& d : down) raise_bitrate(d.stream);
  }

  HeartbeatReport hb;
  hb.room_id = room->id();
  hb.user_id = user_id;
  hb.uint64_datetime = now_ms();
  hb.str_sdk_version = boost::algorithm::trim_copy(info.str_sdk_version);
  if (hb.str_sdk_version.empty()) hb.str_sdk_version = "1.0.0";
  hb.msg_device_info = DeviceInfo{info.uint32_terminal_type, info.string_device_name, info.string_os_version,
                                  info.uint32_network_type};
  hb.msg_up_stream_info = std::move(up);
  hb.vec_down_stream_info = std::move(down);
  reporter_->offer(std::move(hb));
  flush_kv(room->id(), 521018, 521718);
}

}  // namespace ostrivel::room
