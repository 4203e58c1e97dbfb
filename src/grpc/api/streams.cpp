// StreamList, StreamInfo and StopPublish over the stream registry's summaries.
#include <algorithm>

#include "grpc/api/global_api.hpp"
#include "grpc/pb/global/messages.hpp"
#include "http/handlers/stream_summary.hpp"
#include "manager/stream/stream_manager.hpp"

namespace ostrivel::grpc {

namespace {

namespace g = pb::global;

void fill_stream(pb::Message& out, const http::StreamSummary& s) {
  out.set_string("path", s.path);
  out.set_int("state", 1);
  out.set_int("subscribers", s.subscribers);
  if (s.audio_track) {
    const auto& a = *s.audio_track;
    auto& t = out.mutable_message("audio_track");
    t.set_string("codec", a.codec);
    t.set_uint("bps", a.bps.value_or(0));
    t.set_uint("sample_rate", a.sample_rate.value_or(0));
    t.set_uint("channels", a.channels.value_or(0));
  }
  if (s.video_track) {
    const auto& v = *s.video_track;
    auto& t = out.mutable_message("video_track");
    t.set_string("codec", v.codec);
    t.set_uint("bps", v.bps.value_or(0));
    t.set_uint("fps", v.fps.value_or(0));
    t.set_uint("width", v.width.value_or(0));
    t.set_uint("height", v.height.value_or(0));
  }
  if (auto t = since_epoch(s.start_time)) pb::set_time(out, "start_time", *t);
  out.set_string("plugin_name", s.plugin_name);
  out.set_string("type", s.type);
  out.set_float("speed", 1.0f);
}

}  // namespace

pb::Message GlobalApiHandler::stream_list(const pb::Message& req) const {
  auto page_num = normalise_page_num(static_cast<std::int32_t>(req.get_int("page_num")));
  auto page_size = normalise_page_size(static_cast<std::int32_t>(req.get_int("page_size")));
  auto all = http::collect_stream_summaries(*stream_manager_);
  // The registry yields streams in no stable order; sorting keeps pages from overlapping
  // or skipping streams between calls.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  pb::Message reply(g::kStreamListResponse);
  reply.set_string("message", "success");
  reply.set_int("total", static_cast<std::int64_t>(all.size()));
  reply.set_int("page_num", page_num);
  reply.set_int("page_size", page_size);
  const std::int64_t offset = (static_cast<std::int64_t>(page_num) - 1) * page_size;
  const auto total = static_cast<std::int64_t>(all.size());
  for (std::int64_t i = offset; i < total && i < offset + page_size; ++i)
    fill_stream(reply.add_message("data"), all[static_cast<std::size_t>(i)]);
  return reply;
}

pb::Message GlobalApiHandler::stream_info(const pb::Message& req) const {
  auto summary = http::get_stream_summary(*stream_manager_, req.get_string("stream_path"));
  pb::Message reply(g::kStreamInfoResponse);
  if (!summary) {
    reply.set_int("code", 404);
    reply.set_string("message", "stream not found");
    return reply;
  }
  reply.set_string("message", "success");
  fill_stream(reply.mutable_message("data"), *summary);
  return reply;
}

GlobalApiHandler::Reply GlobalApiHandler::stop_publish(const pb::Message& req, const CallContext& ctx) const {
  (void)ctx;  // the guard has let the call through
  // The manager's flag tells whether a stream had the path; reporting success without one
  // would tell the caller something ended that never ran.
  if (!stream_manager_->stop_stream(req.get_string("stream_path"), false)) return success_reply("stream not found", 404);
  return success_reply("success");
}

}  // namespace ostrivel::grpc
