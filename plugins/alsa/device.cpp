/*
 * Talks to a PCM node by filling the kernel's own structs and passing them to ioctl through
 * DeviceIo. open() yields an object that owns the descriptor, configure() must succeed before
 * frames are read, and prepare() is used both there and to recover from an overrun. DeviceIo
 * reports failure as a negative errno, which the methods turn into an AlsaError with the positive
 * code. The format table ties the names in the configuration to SampleFormat and to the kernel's
 * numbers.
 */
#include "alsa/device.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sound/asound.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace plugin_alsa {
namespace {

using ostrivel::Err;

// The x86-64 kernel ABI this layer is written against.
static_assert(sizeof(snd_interval) == 12);
static_assert(sizeof(snd_mask) == 32);
// These structs go to the kernel as they lie in memory, so a size or offset that differs must stop
// the build.
static_assert(sizeof(snd_pcm_hw_params) == 608);
static_assert(offsetof(snd_pcm_hw_params, intervals) == 260);
static_assert(offsetof(snd_pcm_hw_params, rmask) == 512);
static_assert(sizeof(snd_pcm_sw_params) == 136);
static_assert(sizeof(snd_xferi) == 24);
static_assert(sizeof(snd_pcm_info) == 288);
static_assert(SNDRV_PCM_IOCTL_INFO == 0x81204101u);
// An ioctl number carries its argument's size in bits 16 to 29: 0x0120 here is 288, the size of
// snd_pcm_info, and 0x260 in the next one is 608.
static_assert(SNDRV_PCM_IOCTL_HW_PARAMS == 0xc2604111u);
static_assert(SNDRV_PCM_IOCTL_SW_PARAMS == 0xc0884113u);
static_assert(SNDRV_PCM_IOCTL_PREPARE == 0x4140u);
static_assert(SNDRV_PCM_IOCTL_READI_FRAMES == 0x80184151u);

struct FormatRow {
  const char* name;
  const char* alt;
  int number;
  std::uint32_t bytes;
};
// Rows must stay in the order of SampleFormat, because the enum value is the index. The kernel
// number is a separate column, since the two part ways at the end: mulaw is row 18 but number 20.
constexpr FormatRow kFormats[] = {
    {"s8", nullptr, 0, 1},        {"u8", nullptr, 1, 1},        {"s16_le", "s16le", 2, 2},
    {"s16_be", "s16be", 3, 2},    {"u16_le", "u16le", 4, 2},    {"u16_be", "u16be", 5, 2},
    {"s24_le", "s24le", 6, 3},    {"s24_be", "s24be", 7, 3},    {"u24_le", "u24le", 8, 3},
    {"u24_be", "u24be", 9, 3},    {"s32_le", "s32le", 10, 4},   {"s32_be", "s32be", 11, 4},
    {"u32_le", "u32le", 12, 4},   {"u32_be", "u32be", 13, 4},   {"float_le", "floatle", 14, 4},
    {"float_be", "floatbe", 15, 4}, {"float64_le", "float64le", 16, 8}, {"float64_be", "float64be", 17, 8},
    {"mulaw", "mu_law", 20, 1},   {"alaw", "a_law", 21, 1},
};

// Accepts one leading '+' and then digits only. Ten digits at most keep the sum far below the
// 64-bit limit, and the range check then refuses values such as 4294967296.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The kernel numbers masks and intervals in one sequence, so the first interval's number is
// subtracted to get the array index.
snd_interval* interval(snd_pcm_hw_params& p, int param) {
  return &p.intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}
// A range of one value leaves the driver no choice: it takes exactly `v` or the HW_PARAMS call
// fails.
void fix(snd_pcm_hw_params& p, int param, unsigned v) {
  auto* i = interval(p, param);
  i->min = i->max = v;
  i->integer = 1;
}

}  // namespace

SampleFormat parse_sample_format(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The index of the matching row is the enum value. Some rows have no second name, and the null
  // test keeps nullptr out of the string comparison.
  for (std::size_t i = 0; i < std::size(kFormats); ++i)
    if (s == kFormats[i].name || (kFormats[i].alt && s == kFormats[i].alt)) return static_cast<SampleFormat>(i);
  return SampleFormat::Invalid;
}

std::string_view format_name(SampleFormat f) {
  // Invalid has no row: its value is one past the table's end, so it is caught before indexing, as
  // in the two functions below.
  return f == SampleFormat::Invalid ? "invalid" : kFormats[static_cast<int>(f)].name;
}
int alsa_format_number(SampleFormat f) { return f == SampleFormat::Invalid ? -1 : kFormats[static_cast<int>(f)].number; }
std::uint32_t bytes_per_sample(SampleFormat f) {
  return f == SampleFormat::Invalid ? 0 : kFormats[static_cast<int>(f)].bytes;
}

std::string AlsaError::to_string() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "Device not found: " + text;
    case Kind::PermissionDenied: return "Permission denied: " + text;
    case Kind::DeviceBusy: return "Device busy: " + text;
    case Kind::InvalidParameter: return "Invalid parameter: " + text;
    case Kind::Io: return fmt::format("IO error: {} (os error {})", std::strerror(code), code);
    case Kind::UnsupportedFormat: return "Unsupported format: " + text;
    case Kind::Alsa: return "ALSA error: " + text;
  }
  return text;
}

// "hw:1,0" gives /dev/snd/pcmC1D0c for capture and pcmC1D0p for playback. Both numbers and exactly
// one comma are needed; "hw:1" or "hw:a,0" comes back unchanged and is then opened as a path.
std::string resolve_pcm_path(const std::string& device, bool playback) {
  if (device.size() > 2 && device.rfind("hw:", 0) == 0) {
    const std::string_view rest = std::string_view(device).substr(3);
    const auto comma = rest.find(',');
    if (comma != std::string_view::npos && rest.find(',', comma + 1) == std::string_view::npos) {
      auto c = parse_u32(rest.substr(0, comma));
      auto d = parse_u32(rest.substr(comma + 1));
      if (c && d) return fmt::format("/dev/snd/pcmC{}D{}{}", *c, *d, playback ? 'p' : 'c');
    }
  }
  return device;
}

AlsaPcmDevice::R<std::unique_ptr<AlsaPcmDevice>> AlsaPcmDevice::open(std::shared_ptr<DeviceIo> io,
                                                                      const std::string& device, bool playback) {
  const auto path = resolve_pcm_path(device, playback);
  // O_NONBLOCK keeps the open from waiting on a busy card and makes a read without data return
  // EAGAIN, which read_frames relies on.
  const int fd = io->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (fd == -ENOENT) return Err{AlsaError{AlsaError::Kind::DeviceNotFound, "Device not found: " + device}};
    if (fd == -EACCES || fd == -EPERM)
      return Err{AlsaError{AlsaError::Kind::PermissionDenied,
                           "Permission denied. Try adding user to 'audio' group or run with sudo."}};
    return Err{AlsaError{AlsaError::Kind::Alsa,
                         fmt::format("Failed to open device: {} (os error {})", std::strerror(-fd), -fd)}};
  }
  // The answer is not used; the call shows that the node responds as a PCM device. On failure the
  // descriptor is closed by hand, as no object owns it yet.
  snd_pcm_info info{};
  if (int r = io->ioctl(fd, SNDRV_PCM_IOCTL_INFO, &info); r < 0) {
    io->close(fd);
    return Err{AlsaError::io(-r)};
  }
  // Plain `new`, because make_unique cannot reach the private constructor. From here the object
  // owns `fd`.
  return std::unique_ptr<AlsaPcmDevice>(new AlsaPcmDevice(std::move(io), path, fd, playback));
}

AlsaPcmDevice::R<void> AlsaPcmDevice::configure(SampleFormat format, std::uint32_t rate, std::uint32_t channels,
                                                std::uint64_t avail_min) {
  snd_pcm_hw_params hw{};
  // Starts from "anything goes": open masks and intervals from 0 to the maximum. The lines below
  // narrow what matters, and the kernel settles the rest.
  for (auto& m : hw.masks) m.bits[0] = m.bits[1] = 0xFFFFFFFFu;
  for (auto& m : hw.mres) m.bits[0] = m.bits[1] = 0xFFFFFFFFu;
  for (auto& i : hw.intervals) i.max = 0xFFFFFFFFu;
  for (auto& i : hw.ires) i.max = 0xFFFFFFFFu;
  hw.rmask = 0xFFFFFFFFu;
  hw.info = 0xFFFFFFFFu;
  auto& access = hw.masks[SNDRV_PCM_HW_PARAM_ACCESS - SNDRV_PCM_HW_PARAM_FIRST_MASK];
  std::memset(access.bits, 0, sizeof access.bits);
  access.bits[0] = 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
  auto& fm = hw.masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK];
  std::memset(fm.bits, 0, sizeof fm.bits);
  const int n = alsa_format_number(format);
  // Sets the format's single bit: S16Le is number 2, so word 0 becomes 4. `format` must not be
  // Invalid, whose -1 is no bit position; capture() and playback() return before this call in that
  // case.
  fm.bits[n / 32] = 1u << (n % 32);
  fix(hw, SNDRV_PCM_HW_PARAM_CHANNELS, channels);
  fix(hw, SNDRV_PCM_HW_PARAM_RATE, rate);
  // Counted in frames: 4096 hold 256 ms at 16000 Hz, room for twelve whole 20 ms chunks if the
  // reader falls behind.
  fix(hw, SNDRV_PCM_HW_PARAM_BUFFER_SIZE, 4096);
  if (int r = io_->ioctl(fd_, SNDRV_PCM_IOCTL_HW_PARAMS, &hw); r < 0) return Err{AlsaError::io(-r)};
  // Taken from the struct as the kernel filled it in, not from bytes_per_sample: S24Le stereo is
  // 64 bits, so 8 bytes a frame and not 6.
  frame_bytes_ = interval(hw, SNDRV_PCM_HW_PARAM_FRAME_BITS)->min / 8;
  snd_pcm_sw_params sw{};
  sw.period_step = 1;
  // Must be at least 1, as the kernel refuses 0.
  sw.avail_min = avail_min;
  const std::uint64_t buffer = std::uint64_t(interval(hw, SNDRV_PCM_HW_PARAM_PERIODS)->max) *
                               interval(hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->max;
  // The stream stops once a whole buffer is available, which for capture is the overrun that
  // read_frames reports as EPIPE.
  sw.stop_threshold = buffer;
  // A playback node gets the full buffer as its threshold. A path ending in 'c' counts as a
  // capture node even when it was opened for playback.
  sw.start_threshold = (!playback_ || (!path_.empty() && path_.back() == 'c')) ? 1 : buffer;
  if (int r = io_->ioctl(fd_, SNDRV_PCM_IOCTL_SW_PARAMS, &sw); r < 0) return Err{AlsaError::io(-r)};
  if (auto r = prepare(); !r) return r;
  // Reached only when the three calls above succeeded, so a failed first configure leaves
  // configured() false. frame_bytes_ is set earlier, as soon as the hardware parameters are
  // accepted.
  rate_ = rate;
  channels_ = channels;
  format_ = format;
  configured_ = true;
  return {};
}

AlsaPcmDevice::R<void> AlsaPcmDevice::prepare() {
  if (int r = io_->ioctl(fd_, SNDRV_PCM_IOCTL_PREPARE, nullptr); r < 0) return Err{AlsaError::io(-r)};
  return {};
}

AlsaPcmDevice::R<bool> AlsaPcmDevice::ready() {
  const int r = io_->poll_readable(fd_);
  if (r < 0) return Err{AlsaError::io(-r)};
  return r > 0;
}

// `buf` must have room for frames * frame_bytes() bytes, as the kernel knows only the frame count.
AlsaPcmDevice::R<std::uint64_t> AlsaPcmDevice::read_frames(void* buf, std::uint64_t frames) {
  snd_xferi x{};
  x.buf = buf;
  x.frames = static_cast<snd_pcm_uframes_t>(frames);
  const int r = io_->ioctl(fd_, SNDRV_PCM_IOCTL_READI_FRAMES, &x);
  if (r == -EAGAIN) return std::uint64_t{0};
  if (r < 0) return Err{AlsaError::io(-r)};
  // The result counts frames, not bytes. A negative one becomes 0 here, since the unsigned cast
  // would turn it into a huge count.
  return static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(x.result, 0));
}

void AlsaPcmDevice::close() {
  // fd_ of -1 marks the node as closed, so the destructor can follow an explicit close() without
  // closing a descriptor number that may have been reused.
  if (fd_ < 0) return;
  io_->close(fd_);
  fd_ = -1;
}

}  // namespace plugin_alsa
