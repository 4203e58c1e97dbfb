#pragma once
// One open Video4Linux2 capture node: description, format negotiation, memory-mapped streaming
// and handing out filled buffers one at a time. Not thread-safe: one user at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sdk/device/io.hpp"

namespace plugin_v4l2 {

using ostrivel::sdk::DeviceIo;
using ostrivel::sdk::system_device_io;

enum class PixelFormat : std::uint8_t { H264, H265, Mjpeg, Yuyv, Nv12 };

std::optional<PixelFormat> parse_pixel_format(std::string_view text);
std::uint32_t fourcc(PixelFormat f);
std::string_view as_str(PixelFormat f);       // "h264", "mjpeg", ...
std::string_view display_name(PixelFormat f);  // "H264", "Mjpeg", ...
std::optional<PixelFormat> from_fourcc(std::uint32_t cc);
// H.264 and H.265 carry NAL units every output understands; the rest is carried as it is.
inline bool is_coded(PixelFormat f) { return f == PixelFormat::H264 || f == PixelFormat::H265; }

struct V4l2Error {
  enum class Kind { DeviceNotFound, PermissionDenied, DeviceBusy, InvalidParameter, Io, UnsupportedFormat, Buffer, V4l2 };
  Kind kind = Kind::V4l2;
  std::string text;  // the carried path or message
  int code = 0;      // Io
  static V4l2Error io(int code);
  std::string to_string() const;
};

struct V4l2FormatInfo {
  PixelFormat format = PixelFormat::Mjpeg;
  std::string description;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<std::uint32_t> frame_rates;
};

struct V4l2DeviceInfo {
  std::string path, driver, card, bus_info;
  std::vector<V4l2FormatInfo> formats;
};

struct CapturedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;  // 90 kHz since stream-on
  std::uint64_t dts = 0;
  bool keyframe = false;
};

class V4l2Device {
 public:
  using Clock = std::chrono::steady_clock;
  template <typename T>
  using R = ostrivel::Result<T, V4l2Error>;

  static constexpr std::uint32_t kRequestedBuffers = 4;
  static constexpr std::uint32_t kMaxBuffers = 32;

  static R<std::unique_ptr<V4l2Device>> open(std::shared_ptr<DeviceIo> io, const std::string& path);
  ~V4l2Device();
  V4l2Device(const V4l2Device&) = delete;
  V4l2Device& operator=(const V4l2Device&) = delete;

  R<V4l2DeviceInfo> query_info();
  R<void> set_format(std::uint32_t width, std::uint32_t height, PixelFormat format);
  R<void> set_frame_rate(std::uint32_t fps);
  R<void> start_streaming();
  R<void> setup_mmap_buffers();
  // 1 when a filled buffer waits, 0 when not; never blocks.
  R<bool> ready();
  // What the runtime can wait on for a filled buffer (see DeviceIo::wait_handle), or -1.
  int wait_handle() const { return fd_ < 0 ? -1 : io_->wait_handle(fd_); }
  // One filled buffer (DQBUF, copy, QBUF). None for a buffer the driver flagged as damaged: it
  // is given back and dropped.
  R<std::optional<CapturedFrame>> dequeue_frame();
  void stop_streaming();
  void close();

  const std::string& path() const { return path_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  bool streaming() const { return streaming_.load(); }
  std::size_t buffer_count() const { return buffers_.size(); }
  std::uint32_t frame_count() const { return frame_count_.load(); }
  std::uint8_t device_state() const { return device_state_.load(); }

 private:
  V4l2Device(std::shared_ptr<DeviceIo> io, std::string path, int fd) : io_(std::move(io)), path_(std::move(path)), fd_(fd) {}
  void unmap_all();

  std::shared_ptr<DeviceIo> io_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  std::atomic<bool> streaming_{false};
  std::optional<Clock::time_point> stream_start_;
  PixelFormat format_ = PixelFormat::Mjpeg;
  std::uint32_t width_ = 0, height_ = 0;
  std::atomic<std::uint32_t> frame_count_{0};
  std::optional<Clock::time_point> last_frame_time_;
  std::optional<Clock::time_point> last_error_log_;
  std::atomic<std::uint8_t> device_state_{1};
};

}  // namespace plugin_v4l2
