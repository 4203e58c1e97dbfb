/*
 * Pairs an FLV tag with its WebSocket head so both leave in one gathered write, and finds such
 * tags again for other players. A ring searched from the newest entry backwards holds recent tags,
 * while a per-stream object counts its players.
 */
#include "flv/ws_framed.hpp"

#include "fanout/stream_share.hpp"

namespace plugin_flv {

std::shared_ptr<FramedTag> framed_tag(const ostrivel::sdk::FramePtr& f, std::uint32_t variant, bool video,
                                      ostrivel::sdk::Bytes tag) {
  auto m = std::make_shared<FramedTag>();
  m->tag = std::move(tag);
  m->frame = f;
  m->variant = variant;
  m->video = video;
  m->keyframe = video && f->is_keyframe();
  m->dts_ms = static_cast<std::int64_t>(video ? f->dts.as_millis() : f->pts.as_millis());
  // The tag must already be in place, since the pieces point into this object's own head and tag.
  // A copy of the object would still point at the original.
  const std::size_t h = ws::frame_head(ws::kBinary, m->tag.size(), m->head.data());
  m->iov[0] = {m->head.data(), h};
  m->iov[1] = {const_cast<char*>(m->tag.data()), m->tag.size()};
  m->total = h + m->tag.size();
  return m;
}

std::shared_ptr<const FramedTag> FramedTagCache::find(const ostrivel::sdk::FramePtr& f, std::uint32_t variant) const {
  // Newest first: players that keep up ask for what was just added.
  for (std::size_t k = 1; k <= kSize; ++k) {
    // Adding kSize keeps the unsigned index from wrapping below zero: with next_ at 0 and k at 1,
    // it reads the last slot.
    const auto& e = ring_[(next_ + kSize - k) % kSize];
    if (!e) break;
    if (e->frame == f && e->variant == variant) return e;
  }
  return nullptr;
}

std::shared_ptr<WsStreamTags> WsStreamTags::join(const std::string& stream_path) {
  auto s = ostrivel::fanout::shared_for_stream<WsStreamTags>(stream_path);
  // Each join must be matched by one leave. The count orders no other data, so relaxed is enough.
  s->players_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

}  // namespace plugin_flv
