/*
 * Wraps FLV tags as HTTP chunks around a frame's shared body, and keeps recent ones for reuse.
 * chunked_tag() corrects the sizes in a tag written without its body, then splits it into a head
 * and a tail, so that three iov pieces form one chunk. FlvTagCache is a ring that put() fills and
 * find() searches.
 */
#include "http/server/flv_tags.hpp"

#include <cstdio>
#include <cstring>

#include "fanout/stream_share.hpp"

namespace ostrivel::http {

namespace {

// A tag written for an empty body, grown to `body` bytes: the frame's bytes are then sent from
// the shared frame instead of being copied into every player's tag.
void grow_tag(std::string& tag, std::size_t body) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(tag[i]); };
  // The size is 24 bits, big-endian: 5 bytes already counted plus a body of 1000 give 1005, stored
  // as 00 03 ED.
  const std::uint32_t data_size = ((std::uint32_t{at(1)} << 16) | (std::uint32_t{at(2)} << 8) | at(3)) +
                                  static_cast<std::uint32_t>(body);
  tag[1] = static_cast<char>(data_size >> 16);
  tag[2] = static_cast<char>(data_size >> 8);
  tag[3] = static_cast<char>(data_size);
  // The trailing size field also counts the 11-byte tag header: 1005 becomes 1016.
  const std::uint32_t prev = data_size + 11;
  const std::size_t e = tag.size() - 4;
  for (int k = 0; k < 4; ++k) tag[e + k] = static_cast<char>(prev >> (24 - 8 * k));
}

}  // namespace

std::shared_ptr<FlvChunkedTag> chunked_tag(std::string tag, const FlvMediaFrame& f, std::uint32_t variant) {
  auto m = std::make_shared<FlvChunkedTag>();
  grow_tag(tag, f.body.size());
  const std::size_t total = tag.size() + f.body.size();
  const int n = std::snprintf(m->head.data(), m->head.size(), "%zx\r\n", total);
  const std::size_t tag_head = tag.size() - 4;
  // Starts at `n`, over the terminating null snprintf wrote, so the tag follows the chunk size
  // line directly.
  std::memcpy(m->head.data() + n, tag.data(), tag_head);
  m->head_len = static_cast<std::uint8_t>(static_cast<std::size_t>(n) + tag_head);
  std::memcpy(m->tail.data(), tag.data() + tag_head, 4);
  m->tail[4] = '\r';
  m->tail[5] = '\n';
  m->keep = f.keep;
  m->body = f.body;
  m->dts_ms = f.dts_ms;
  m->variant = variant;
  m->video = f.video;
  m->keyframe = f.video && f.keyframe;
  // These point into `m` itself and into the body `keep` holds, so they are valid only while this
  // object lives, at this address.
  m->iov[0] = {m->head.data(), m->head_len};
  m->iov[1] = {const_cast<char*>(m->body.data()), m->body.size()};
  m->iov[2] = {m->tail.data(), m->tail.size()};
  m->total = m->head_len + m->body.size() + m->tail.size();
  return m;
}

std::shared_ptr<const FlvChunkedTag> FlvTagCache::find(const FlvMediaFrame& f, std::uint32_t variant) const {
  // Newest first: players that keep up ask for what was just added.
  if (!f.keep) return nullptr;
  for (std::size_t k = 1; k <= kSize; ++k) {
    // Adding kSize keeps the unsigned index from going below zero: with next_ at 0, the first step
    // looks at kSize - 1.
    const auto& e = ring_[(next_ + kSize - k) % kSize];
    if (!e) break;
    // Comparing addresses is enough, because the entry's `keep` holds the frame, so its memory
    // cannot be reused for another.
    if (e->keep == f.keep && e->body.data() == f.body.data() && e->video == f.video && e->variant == variant &&
        e->dts_ms == f.dts_ms)
      return e;
  }
  return nullptr;
}

void FlvTagCache::put(std::shared_ptr<const FlvChunkedTag> m) {
  ring_[next_] = std::move(m);
  next_ = (next_ + 1) % kSize;
}

std::shared_ptr<FlvStreamTags> FlvStreamTags::join(const std::string& stream_path) {
  auto s = fanout::shared_for_stream<FlvStreamTags>(stream_path);
  s->players_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

}  // namespace ostrivel::http
