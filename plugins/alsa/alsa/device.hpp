#pragma once
// One ALSA PCM node driven through the kernel's ioctl interface: open, hardware and software
// parameters, prepare, interleaved reads. The node stays non-blocking: callers read only after
// poll says a chunk is there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/device/io.hpp"

namespace plugin_alsa {

using ostrivel::sdk::DeviceIo;

enum class SampleFormat : std::uint8_t {
  S8, U8, S16Le, S16Be, U16Le, U16Be, S24Le, S24Be, U24Le, U24Be, S32Le, S32Be, U32Le, U32Be,
  FloatLe, FloatBe, Float64Le, Float64Be, MuLaw, ALaw, Invalid
};

SampleFormat parse_sample_format(std::string_view text);
std::string_view format_name(SampleFormat f);
int alsa_format_number(SampleFormat f);
std::uint32_t bytes_per_sample(SampleFormat f);  // the table's width (3 for the 24-bit formats)

struct AlsaError {
  enum class Kind { DeviceNotFound, PermissionDenied, DeviceBusy, InvalidParameter, Io, UnsupportedFormat, Alsa };
  Kind kind = Kind::Alsa;
  std::string text;
  int code = 0;
  static AlsaError io(int code) { return {Kind::Io, {}, code}; }
  std::string to_string() const;
};

// "hw:C,D" becomes /dev/snd/pcmCcDd(c|p); anything else is a path.
std::string resolve_pcm_path(const std::string& device, bool playback);

class AlsaPcmDevice {
 public:
  template <typename T>
  using R = ostrivel::Result<T, AlsaError>;

  static R<std::unique_ptr<AlsaPcmDevice>> open(std::shared_ptr<DeviceIo> io, const std::string& device, bool playback);
  ~AlsaPcmDevice() { close(); }
  AlsaPcmDevice(const AlsaPcmDevice&) = delete;
  AlsaPcmDevice& operator=(const AlsaPcmDevice&) = delete;

  // `avail_min`: frames that must be there before the node reads as ready.
  R<void> configure(SampleFormat format, std::uint32_t rate, std::uint32_t channels, std::uint64_t avail_min = 1);
  R<void> prepare();
  // 1 when readable, 0 when not; never waits.
  R<bool> ready();
  // Frames read into `buf` (at most `frames`), 0 when none are there yet.
  R<std::uint64_t> read_frames(void* buf, std::uint64_t frames);
  void close();

  const std::string& path() const { return path_; }
  std::uint32_t frame_bytes() const { return frame_bytes_; }
  std::uint32_t rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }
  SampleFormat format() const { return format_; }
  bool configured() const { return configured_; }

 private:
  AlsaPcmDevice(std::shared_ptr<DeviceIo> io, std::string path, int fd, bool playback)
      : io_(std::move(io)), path_(std::move(path)), fd_(fd), playback_(playback) {}
  std::shared_ptr<DeviceIo> io_;
  std::string path_;
  int fd_ = -1;
  bool playback_ = false;
  bool configured_ = false;
  std::uint32_t rate_ = 0, channels_ = 0, frame_bytes_ = 0;
  SampleFormat format_ = SampleFormat::Invalid;
};

}  // namespace plugin_alsa
