#pragma once
// The MPEG-TS of one stream for all its SRT players: one subscription and one muxer per stream,
// whatever the number of players, since the bytes do not depend on the player. Each video key
// frame (each second of an audio-only stream) starts with PAT and PMT and is a point where a
// player may join; the chunks since the last two such points are kept for players that join or
// fall behind. Players take shared chunk handles; nothing is copied per player.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "codec/bytes.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_srt {

class SrtFeed {
 public:
  SrtFeed(std::string path, std::shared_ptr<ostrivel::sdk::StreamManager> manager)
      : path_(std::move(path)), manager_(std::move(manager)) {}

  // Subscribes and muxes until the stream ends, the token fires or the last player has left.
  boost::asio::awaitable<void> run(ostrivel::async::CancellationToken cancel);

  struct Cursor {
    std::uint64_t next = 0;
    bool joined = false;
  };
  // A player waits on `wake`; false when the feed has already ended (make a new one).
  bool attach(const std::shared_ptr<ostrivel::async::Notify>& wake);
  void detach(const std::shared_ptr<ostrivel::async::Notify>& wake);
  // The chunks ready for the cursor (joining at the newest point, or again there after falling
  // behind what is kept); false once the feed has ended and nothing is left for the cursor.
  bool take(Cursor& c, std::vector<ostrivel::codec::Bytes>& out);
  bool ended() const;
  const std::string& error() const { return error_; }

 private:
  void push(std::vector<std::uint8_t>&& bytes, bool join_point);
  void finish();

  const std::string path_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  mutable std::mutex mu_;
  struct Chunk {
    std::uint64_t seq = 0;
    ostrivel::codec::Bytes data;
    bool join_point = false;
  };
  std::deque<Chunk> chunks_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::vector<std::uint64_t> join_points_;  // the last two
  std::vector<std::shared_ptr<ostrivel::async::Notify>> players_;
  bool ended_ = false;
  std::string error_;
};

}  // namespace plugin_srt
