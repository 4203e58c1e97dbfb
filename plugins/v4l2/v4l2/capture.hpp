#pragma once
// The capture of one camera: the open device, the publisher its frames go to and the task that
// moves filled buffers into the stream. The task waits in the runtime for the node to turn
// readable (a node behind a seam without a descriptor to wait on is polled between short timer
// waits), so a stalled camera holds no runtime thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async/cancellation.hpp"
#include "codec/elementary.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/ts_publish.hpp"
#include "v4l2/config.hpp"
#include "v4l2/device.hpp"

namespace plugin_v4l2 {

// Turns captured buffers into the stream's frames. H.264/H.265 access units go through the TS
// ingest's bridge (parameter sets become the track's configuration and sequence header); other
// formats get a track whose codec says Unknown and their frames are counted, not written
// (outputs would take unknown video for H.264).
class FrameWriter {
 public:
  FrameWriter(std::string name, ostrivel::sdk::SharedPublisherHandle publisher, PixelFormat format,
              std::uint32_t width, std::uint32_t height);
  // False when the stream refused the frame.
  bool write(const CapturedFrame& frame);
  std::uint64_t written() const { return written_; }
  // Frames of formats no output carries (MJPEG, YUYV, NV12): captured and counted only.
  std::uint64_t captured_raw() const { return captured_raw_; }

 private:
  std::string name_;
  ostrivel::sdk::SharedPublisherHandle publisher_;
  PixelFormat format_;
  std::uint32_t width_, height_;
  ostrivel::sdk::TsPublishBridge bridge_;
  ostrivel::codec::VideoParameterSets params_;
  bool track_ready_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t captured_raw_ = 0;
};

class V4l2Capture : public std::enable_shared_from_this<V4l2Capture> {
 public:
  V4l2Capture(std::shared_ptr<DeviceIo> io, DeviceConfig config, ostrivel::sdk::SharedPublisherHandle publisher);

  // Opens and configures the device, turns streaming on and spawns the task on `ex`.
  ostrivel::Result<void, V4l2Error> start(const boost::asio::any_io_executor& ex);
  // Ends the task (waiting at most 3 s for it) and closes the device. Nothing when not running.
  boost::asio::awaitable<void> stop();

  const std::string& name() const { return config_.name; }
  bool running() const { return running_.load(); }
  bool loop_finished() const { return finished_.load(); }

 private:
  boost::asio::awaitable<void> loop(ostrivel::async::CancellationToken ended);

  std::shared_ptr<DeviceIo> io_;
  DeviceConfig config_;
  ostrivel::sdk::SharedPublisherHandle publisher_;
  PixelFormat format_ = PixelFormat::Mjpeg;
  std::mutex mu_;  // the device slot; never held across a suspension
  std::unique_ptr<V4l2Device> device_;
  ostrivel::async::CancellationToken ended_;  // fired by the running task as it ends; under mu_
  boost::asio::any_io_executor loop_ex_;      // the task's strand; under mu_
  // The task's readiness wait while it runs; touched on the task's strand only.
  boost::asio::posix::stream_descriptor* waiting_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{true};
};

}  // namespace plugin_v4l2
