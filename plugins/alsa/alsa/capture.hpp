#pragma once
// The task of one sound device. Capture reads 20 ms chunks once poll says a whole chunk is
// there (a stalled card holds no thread) and writes each as one audio frame; playback and duplex
// devices hold their node open until stopped. An overrun prepares the device again.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alsa/config.hpp"
#include "alsa/device.hpp"
#include "alsa/status.hpp"
#include "base/async/cancellation.hpp"
#include "codec/frame.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_alsa {

// The track configuration of a capture: linear PCM carries rate, channels and sample size under
// codec Unknown (its chunks are counted, not written: outputs would take unknown audio for AAC);
// mu-law and A-law are PCMU and PCMA and go out as G.711.
ostrivel::codec::AudioCodecConfig audio_config_for(SampleFormat f, std::uint32_t rate, std::uint32_t channels,
                                                   std::uint32_t frame_bytes);

class AlsaTask : public std::enable_shared_from_this<AlsaTask> {
 public:
  // Without a status, the task keeps one of its own.
  AlsaTask(std::shared_ptr<DeviceIo> io, DeviceConfig config, std::shared_ptr<ostrivel::sdk::StreamManager> manager,
           std::shared_ptr<SharedAlsaDeviceStatus> status = nullptr);
  // Sets the device running and spawns the task on `ex`.
  void start(const boost::asio::any_io_executor& ex);
  // Clears the device's running flag and waits at most 3 s for the task to end.
  boost::asio::awaitable<void> stop();

  bool running() const { return status_->running(); }
  const std::shared_ptr<SharedAlsaDeviceStatus>& status() const { return status_; }
  bool finished() const { return finished_.load(); }
  std::uint64_t frames_captured() const { return frames_.load(); }
  std::uint64_t chunks() const { return chunks_.load(); }
  struct Chunk {
    std::uint64_t end_us = 0;  // the chunk's end, from the start of capture
    std::size_t bytes = 0;
  };
  // The latest chunks read (at most 64), written into the stream or not.
  std::vector<Chunk> recent_chunks() const;

 private:
  boost::asio::awaitable<void> run(ostrivel::async::CancellationToken ended);
  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> capture();
  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> playback();

  std::shared_ptr<DeviceIo> io_;
  DeviceConfig config_;
  std::string type_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<SharedAlsaDeviceStatus> status_;
  std::atomic<bool> finished_{true};
  std::mutex ended_mu_;
  ostrivel::async::CancellationToken ended_;  // fired by the running task as it ends; under ended_mu_
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> chunks_{0};
  mutable std::mutex chunks_mu_;
  std::deque<Chunk> recent_;
};

}  // namespace plugin_alsa
