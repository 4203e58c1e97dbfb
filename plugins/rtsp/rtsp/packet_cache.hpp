#pragma once
// RTP payloads of a stream's frames, built by the first player that sends a frame and shared by
// every other player of the stream (they differ only in their headers).
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "codec/frame.hpp"
#include "rtp/packetizer.hpp"

namespace plugin_rtsp {

class StreamPacketCache {
 public:
  using Payloads = std::shared_ptr<const ostrivel::rtp::RtpPayloads>;
  template <typename Build>
  Payloads get(const ostrivel::codec::FramePtr& frame, Build&& build) {
    {
      std::lock_guard lk(mu_);
      for (const auto& e : ring_)
        if (e.frame == frame.get() && !e.keep.expired()) return e.payloads;
    }
    auto built = std::make_shared<ostrivel::rtp::RtpPayloads>();
    build(*built);
    std::lock_guard lk(mu_);
    ring_[next_] = {frame.get(), frame, built};
    next_ = (next_ + 1) % ring_.size();
    return built;
  }

 private:
  struct Entry {
    const ostrivel::codec::AVFrame* frame = nullptr;
    std::weak_ptr<const ostrivel::codec::AVFrame> keep;  // the address counts only while the frame lives
    Payloads payloads;
  };
  std::mutex mu_;
  // About two seconds of frames: players of one stream are close to each other, and the
  // payloads hold their frames' bytes, so the ring stays short. A player further behind
  // packetises for itself.
  std::array<Entry, 64> ring_;
  std::size_t next_ = 0;
};

// One cache per stream path, alive while a player of it plays.
class PacketCaches {
 public:
  std::shared_ptr<StreamPacketCache> for_stream(const std::string& path) {
    std::lock_guard lk(mu_);
    for (auto it = caches_.begin(); it != caches_.end();) {
      if (it->second.expired()) it = caches_.erase(it);
      else ++it;
    }
    auto& w = caches_[path];
    auto c = w.lock();
    if (!c) {
      c = std::make_shared<StreamPacketCache>();
      w = c;
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<StreamPacketCache>> caches_;
};

}  // namespace plugin_rtsp
