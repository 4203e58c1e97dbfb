#pragma once
// WebSocket-FLV: a stream as the FLV tag stream, one tag per binary message.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "codec/flv_writer.hpp"
#include "codec/frame.hpp"
#include "sdk/http/websocket.hpp"
#include "sdk/http/ws_stream.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/util/bytes.hpp"

namespace plugin_flv {

// "/live/test.flv" -> "live/test"; the suffix test is case-sensitive.
std::string ws_stream_path(std::string_view request_path);

// How a player labels the stream's audio in its FLV tags.
struct Labels {
  std::uint8_t sound_format = ostrivel::codec::flv::kSoundFormatAac;
  bool stereo = true;
  std::uint32_t variant() const { return std::uint32_t{sound_format} << 1 | (stereo ? 1u : 0u); }
};

// The publisher's sequence headers as they are now. The sound format and the video codec they
// imply are written into `labels` and `vcodec`.
struct SequenceHeaders {
  std::optional<ostrivel::codec::Bytes> video, audio;
};
// The AVCC body of a video frame for its FLV tag, or nothing (with a warning) when the frame has
// none or it does not fit a tag.
std::optional<std::string_view> video_tag_body(const ostrivel::codec::AVFrame& f, const std::string& path);

SequenceHeaders current_sequence_headers(ostrivel::sdk::StreamManager& streams, const std::string& path,
                                         Labels& labels, ostrivel::codec::VideoCodec& vcodec);

// The complete FLV tag of a frame, built once and sent as the same bytes to every player of the
// stream: a tag depends only on the frame and on how the stream labels its codecs.
class SharedTagCache {
 public:
  explicit SharedTagCache(std::size_t capacity = 1024) : capacity_(capacity) {}
  // `variant` tells apart tags of one frame built with different labels.
  template <typename Build>
  ostrivel::sdk::Bytes get(const std::shared_ptr<const ostrivel::codec::AVFrame>& frame, std::uint32_t variant,
                           Build&& build) {
    const Key key{frame.get(), variant};
    {
      std::lock_guard lock(mu_);
      if (auto it = map_.find(key); it != map_.end() && same_owner(it->second.frame, frame)) return it->second.tag;
    }
    ostrivel::sdk::Bytes tag(build());
    std::lock_guard lock(mu_);
    auto& e = map_[key];
    if (!same_owner(e.frame, frame)) order_.push_back(key);
    e.frame = frame;
    e.tag = tag;
    // Entries go when the stream has dropped their frame, and at the latest at the capacity.
    while (!order_.empty()) {
      auto it = map_.find(order_.front());
      const bool gone = it == map_.end() || it->second.frame.expired();
      if (!gone && order_.size() <= capacity_) break;
      if (it != map_.end() && (gone || order_.size() > capacity_)) map_.erase(it);
      order_.pop_front();
    }
    return tag;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Key {
    const void* frame;
    std::uint32_t variant;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.frame) ^ (std::size_t{k.variant} * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Entry {
    std::weak_ptr<const ostrivel::codec::AVFrame> frame;
    ostrivel::sdk::Bytes tag;
  };
  // Same control block: an address reused by a later frame never matches an expired entry.
  static bool same_owner(const std::weak_ptr<const ostrivel::codec::AVFrame>& a,
                         const std::shared_ptr<const ostrivel::codec::AVFrame>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
  }
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::unordered_map<Key, Entry, KeyHash> map_;
  std::deque<Key> order_;
};

// Served through the connection's socket (`serve_stream`, ws_stream.cpp): the players of a stream
// share its framed tags and the fan-out pass. `handle` serves a player through the message
// queues instead, for a host that keeps the socket to itself.
class FlvWsHandler final : public ostrivel::sdk::http::WebSocketHandler,
                           public ostrivel::sdk::http::WebSocketStreamHandler {
 public:
  explicit FlvWsHandler(std::shared_ptr<ostrivel::sdk::StreamManager> streams)
      : streams_(std::move(streams)), tags_(std::make_shared<SharedTagCache>()) {}
  boost::asio::awaitable<void> handle(std::string path, std::optional<std::string> query,
                                      std::unordered_map<std::string, std::string> headers,
                                      std::shared_ptr<ostrivel::sdk::http::WsSender> outgoing,
                                      std::shared_ptr<ostrivel::sdk::http::WsReceiver> incoming) override;
  boost::asio::awaitable<void> serve_stream(std::string path, std::optional<std::string> query,
                                            std::unordered_map<std::string, std::string> headers,
                                            boost::asio::ip::tcp::socket& socket) override;

 private:
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  std::shared_ptr<SharedTagCache> tags_;
};

}  // namespace plugin_flv
