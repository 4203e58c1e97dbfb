#pragma once
// The MPEG-TS of one stream for all its SRT players: one subscription and one muxer per stream,
// whatever the number of players, since the bytes do not depend on the player. Each video key
// frame (each second of an audio-only stream) starts with PAT and PMT and is a point where a
// player may join. After each batch of frames one pass sends every player its messages from the
// shared buffers (srt/fanout.hpp); nothing is copied per player and no player is woken per frame.
// Under load the passes serve the players a slice at a time and each player is sent to once per
// hold window (SrtFanout::hold_window). A partial message waits for the next frame's bytes, as
// long as the stream has not paused for kHoldTail (srt/fanout.hpp).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "sdk/services/stream_manager.hpp"
#include "srt/fanout.hpp"

namespace plugin_srt {

class SrtFeed {
 public:
  SrtFeed(std::string path, std::shared_ptr<ostrivel::sdk::StreamManager> manager, SrtFanout::Send send)
      : path_(std::move(path)), manager_(std::move(manager)), fanout_(std::move(send)) {}

  // Subscribes and muxes until the stream ends, the token fires or the last player has left.
  boost::asio::awaitable<void> run(ostrivel::async::CancellationToken cancel);

  // False when the feed has already ended (make a new one). The player's `done` is notified when
  // a send to it fails or the feed ends.
  bool attach(const std::shared_ptr<SrtFanout::Player>& p) { return fanout_.attach(p); }
  void detach(const std::shared_ptr<SrtFanout::Player>& p) { fanout_.detach(p); }
  bool ended() const { return fanout_.ended(); }
  // Set before the players are told of the end.
  const std::string& error() const { return error_; }

 private:
  const std::string path_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  SrtFanout fanout_;
  std::string error_;
};

}  // namespace plugin_srt
