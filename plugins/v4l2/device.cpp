/*
 * Drives a V4L2 capture node and hands out its pictures as copied, timestamped frames. A device is
 * opened, given a format and a frame rate, then started, which maps the driver's buffers and
 * queues them. After that the caller alternates ready and dequeue_frame until stop_streaming or
 * close. Calls on the node go through the DeviceIo object, whose negative results are negated
 * errno values that become V4l2Error. The mapped buffers are shared state: their position in the
 * list must match the driver's buffer index.
 */
#include "v4l2/device.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"

namespace plugin_v4l2 {
namespace {

const ostrivel::Logger log{"plugin_v4l2::device"};
using ostrivel::Err;

// The x86-64 kernel ABI this layer is written against.
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_fmtdesc) == 64);
static_assert(sizeof(v4l2_frmsizeenum) == 44);
static_assert(sizeof(v4l2_frmivalenum) == 52);
static_assert(sizeof(v4l2_format) == 208);
static_assert(sizeof(v4l2_streamparm) == 204);
static_assert(sizeof(v4l2_requestbuffers) == 20);
static_assert(sizeof(v4l2_buffer) == 88);
static_assert(offsetof(v4l2_format, fmt) == 8);
// A request number carries the size of its argument struct, so these checks tie in with the sizes
// above: 0x80685600 holds 0x68, which is 104, the size of v4l2_capability.
static_assert(VIDIOC_QUERYCAP == 0x80685600u);
static_assert(VIDIOC_ENUM_FMT == 0xc0405602u);
static_assert(VIDIOC_ENUM_FRAMESIZES == 0xc02c564au);
static_assert(VIDIOC_ENUM_FRAMEINTERVALS == 0xc034564bu);
static_assert(VIDIOC_S_FMT == 0xc0d05605u);
static_assert(VIDIOC_S_PARM == 0xc0cc5616u);
static_assert(VIDIOC_REQBUFS == 0xc0145608u);
static_assert(VIDIOC_QUERYBUF == 0xc0585609u);
static_assert(VIDIOC_QBUF == 0xc058560fu);
static_assert(VIDIOC_DQBUF == 0xc0585611u);
static_assert(VIDIOC_STREAMON == 0x40045612u);
static_assert(VIDIOC_STREAMOFF == 0x40045613u);
static_assert(V4L2_BUF_FLAG_ERROR == 0x40 && V4L2_BUF_FLAG_KEYFRAME == 0x08);

// Packs four characters with the first in the lowest byte, so "H264" gives 0x34363248. The array
// length of 5 admits only literals of four characters plus the terminator. The casts to uint8_t
// stop a negative char from spreading its sign into the higher bytes.
constexpr std::uint32_t cc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
// Proves at build time that the local packing yields the kernel's own codes, since fourcc relies
// on cc and not on the kernel macros.
static_assert(cc("H264") == V4L2_PIX_FMT_H264 && cc("HEVC") == V4L2_PIX_FMT_HEVC && cc("MJPG") == V4L2_PIX_FMT_MJPEG &&
              cc("YUYV") == V4L2_PIX_FMT_YUYV && cc("NV12") == V4L2_PIX_FMT_NV12);

// Reads a fixed-size driver field that may fill its array without a terminator, so the length
// falls back to n when no zero byte is found.
std::string field_text(const std::uint8_t* p, std::size_t n) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, n));
  std::string s(reinterpret_cast<const char*>(p), end ? static_cast<std::size_t>(end - p) : n);
  // Keep only valid UTF-8; anything else becomes U+FFFD.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE4 shifted right by 4 is 14, so three bytes. Zero
    // marks a byte that cannot start a sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only one input byte is skipped after a failure, so valid text right behind it survives:
      // the bytes 41 FF 42 become A, U+FFFD, B.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// Matches without regard to case and accepts aliases, so "HEVC" and "h265" give the same format.
// The names from as_str all parse back to the format they came from. Unknown text, the empty
// string included, gives nullopt.
std::optional<PixelFormat> parse_pixel_format(std::string_view text) {
  std::string s(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "h264") return PixelFormat::H264;
  if (s == "h265" || s == "hevc") return PixelFormat::H265;
  if (s == "mjpg" || s == "mjpeg") return PixelFormat::Mjpeg;
  if (s == "yuyv" || s == "yuyv422") return PixelFormat::Yuyv;
  if (s == "nv12") return PixelFormat::Nv12;
  return std::nullopt;
}

std::uint32_t fourcc(PixelFormat f) {
  switch (f) {
    case PixelFormat::H264: return cc("H264");
    case PixelFormat::H265: return cc("HEVC");
    case PixelFormat::Mjpeg: return cc("MJPG");
    case PixelFormat::Yuyv: return cc("YUYV");
    case PixelFormat::Nv12: return cc("NV12");
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

std::optional<PixelFormat> from_fourcc(std::uint32_t c) {
  // Searches by way of fourcc, so the codes are kept in one place. A new format has to be added to
  // this list too, or query_info will skip it.
  for (auto f : {PixelFormat::H264, PixelFormat::H265, PixelFormat::Mjpeg, PixelFormat::Yuyv, PixelFormat::Nv12})
    if (fourcc(f) == c) return f;
  return std::nullopt;
}

std::string_view as_str(PixelFormat f) {
  // Indexed by the enumerator's value, so the order here must follow the declaration of
  // PixelFormat. The same holds for the table in display_name.
  static constexpr std::string_view k[] = {"h264", "h265", "mjpeg", "yuyv", "nv12"};
  return k[static_cast<int>(f)];
}

std::string_view display_name(PixelFormat f) {
  static constexpr std::string_view k[] = {"H264", "H265", "Mjpeg", "Yuyv", "Nv12"};
  return k[static_cast<int>(f)];
}

// Expects a positive errno, which is why callers negate the result they got. The text stays empty,
// and to_string builds the message from the code.
V4l2Error V4l2Error::io(int code) { return {Kind::Io, {}, code}; }

std::string V4l2Error::to_string() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "Device not found: " + text;
    case Kind::PermissionDenied: return "Permission denied: " + text;
    case Kind::DeviceBusy: return "Device busy: " + text;
    case Kind::InvalidParameter: return "Invalid parameter: " + text;
    case Kind::Io: return fmt::format("IO error: {} (os error {})", std::strerror(code), code);
    case Kind::UnsupportedFormat: return "Unsupported format: " + text;
    case Kind::Buffer: return "Buffer error: " + text;
    case Kind::V4l2: return "V4L2 error: " + text;
  }
  return text;
}

V4l2Device::R<std::unique_ptr<V4l2Device>> V4l2Device::open(std::shared_ptr<DeviceIo> io, const std::string& path) {
  log.debug("Opening V4L2 device: {}", path);
  // Non-blocking: buffers are taken only once poll says one is filled.
  const int fd = io->open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The three common causes get their own kind and carry the path; other failures keep the raw
    // errno.
    switch (-fd) {
      case ENOENT: return Err{V4l2Error{V4l2Error::Kind::DeviceNotFound, path}};
      case EACCES: return Err{V4l2Error{V4l2Error::Kind::PermissionDenied, path}};
      case EBUSY: return Err{V4l2Error{V4l2Error::Kind::DeviceBusy, path}};
      default: return Err{V4l2Error::io(-fd)};
    }
  }
  return std::unique_ptr<V4l2Device>(new V4l2Device(std::move(io), path, fd));
}

V4l2Device::~V4l2Device() { close(); }

// Collects identity, formats, sizes and rates by counting an index up until the driver answers
// EINVAL, the normal end of a V4L2 list. Another error drops the whole result. The limit of 100
// entries ends each loop even if a driver never reports the end.
V4l2Device::R<V4l2DeviceInfo> V4l2Device::query_info() {
  v4l2_capability cap{};
  if (int r = io_->ioctl(fd_, VIDIOC_QUERYCAP, &cap); r < 0) return Err{V4l2Error::io(-r)};
  V4l2DeviceInfo info;
  info.path = path_;
  info.driver = field_text(cap.driver, sizeof cap.driver);
  info.card = field_text(cap.card, sizeof cap.card);
  info.bus_info = field_text(cap.bus_info, sizeof cap.bus_info);
  for (std::uint32_t i = 0; i < 100; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int r = io_->ioctl(fd_, VIDIOC_ENUM_FMT, &d); r < 0) {
      if (r == -EINVAL) break;
      return Err{V4l2Error::io(-r)};
    }
    auto pf = from_fourcc(d.pixelformat);
    // Formats without a PixelFormat counterpart are passed over, but the enumeration goes on to
    // the next index.
    if (!pf) continue;
    V4l2FormatInfo f;
    f.format = *pf;
    f.description = field_text(d.description, sizeof d.description);
    for (std::uint32_t k = 0; k < 100; ++k) {
      v4l2_frmsizeenum s{};
      s.index = k;
      s.pixel_format = d.pixelformat;
      if (int r = io_->ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s); r < 0) {
        if (r == -EINVAL) break;
        return Err{V4l2Error::io(-r)};
      }
      // Stepwise and continuous answers describe a range and have no single width and height to
      // list, so a format offering only those ends up with no sizes and no rates.
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) f.sizes.emplace_back(s.discrete.width, s.discrete.height);
    }
    if (!f.sizes.empty()) {
      for (std::uint32_t k = 0; k < 100; ++k) {
        v4l2_frmivalenum iv{};
        iv.index = k;
        iv.pixel_format = d.pixelformat;
        // Rates are asked for the first listed size only, so they need not hold for the other
        // sizes.
        iv.width = f.sizes.front().first;
        iv.height = f.sizes.front().second;
        if (int r = io_->ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv); r < 0) {
          if (r == -EINVAL) break;
          return Err{V4l2Error::io(-r)};
        }
        // Intervals are seconds per frame, so 1/30 is stored as 30. A fraction such as 1001/30000
        // has no whole rate in this form and is left out.
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE && iv.discrete.numerator == 1)
          f.frame_rates.push_back(iv.discrete.denominator);
      }
    }
    info.formats.push_back(std::move(f));
  }
  return info;
}

// S_FMT overwrites the struct with what the driver chose. Another size is accepted with a warning
// and kept: after asking for 1920x1080 and getting 1280x720, width_ is 1280 and height_ 720.
// Another pixel format is an error, because the frames would not be in the encoding the caller
// asked for.
V4l2Device::R<void> V4l2Device::set_format(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  log.debug("Setting format: {}x{}, {}", width, height, display_name(format));
  width_ = width;
  height_ = height;
  format_ = format;
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = width;
  f.fmt.pix.height = height;
  f.fmt.pix.pixelformat = fourcc(format);
  f.fmt.pix.field = V4L2_FIELD_NONE;
  if (int r = io_->ioctl(fd_, VIDIOC_S_FMT, &f); r < 0) return Err{V4l2Error::io(-r)};
  if (f.fmt.pix.width != width || f.fmt.pix.height != height) {
    log.warn("Requested {}x{}, got {}x{}", width, height, f.fmt.pix.width, f.fmt.pix.height);
    width_ = f.fmt.pix.width;
    height_ = f.fmt.pix.height;
  }
  if (f.fmt.pix.pixelformat != fourcc(format))
    return Err{V4l2Error{V4l2Error::Kind::UnsupportedFormat, std::string(as_str(format))}};
  return {};
}

// V4L2 takes the time per frame, not the rate, so 30 fps is sent as 1/30 of a second. Zero would
// make the denominator zero; validate_device in the plugin rejects it.
V4l2Device::R<void> V4l2Device::set_frame_rate(std::uint32_t fps) {
  log.debug("Setting framerate: {}", fps);
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  p.parm.capture.timeperframe.numerator = 1;
  p.parm.capture.timeperframe.denominator = fps;
  if (int r = io_->ioctl(fd_, VIDIOC_S_PARM, &p); r < 0) return Err{V4l2Error::io(-r)};
  return {};
}

V4l2Device::R<void> V4l2Device::start_streaming() {
  log.debug("Starting streaming");
  if (streaming_.load()) return {};
  // Buffers are mapped and queued before STREAMON, so the driver has somewhere to write from its
  // first picture. A second call while streaming returns earlier and leaves the mappings alone.
  if (auto r = setup_mmap_buffers(); !r) return r;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (int r = io_->ioctl(fd_, VIDIOC_STREAMON, &type); r < 0) return Err{V4l2Error::io(-r)};
  // The zero point of the timestamps that dequeue_frame computes; a restart begins again from
  // zero.
  stream_start_ = Clock::now();
  last_frame_time_ = stream_start_;
  streaming_.store(true);
  device_state_.store(2);
  log.info("Streaming started");
  return {};
}

V4l2Device::R<void> V4l2Device::setup_mmap_buffers() {
  log.debug("Setting up MMAP buffers");
  v4l2_requestbuffers req{};
  req.count = kRequestedBuffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (int r = io_->ioctl(fd_, VIDIOC_REQBUFS, &req); r < 0) return Err{V4l2Error::io(-r)};
  // The driver may grant another number than was asked for, so the answer in req.count is what
  // counts. With fewer than two, capture could not go on while one buffer is being read.
  if (req.count < 2) return Err{V4l2Error{V4l2Error::Kind::Buffer, "Insufficient buffer memory"}};
  std::uint32_t count = req.count;
  if (count > kMaxBuffers) {
    log.warn("Reducing buffer count from {} to {}", count, kMaxBuffers);
    count = kMaxBuffers;
  }
  unmap_all();
  buffers_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (int r = io_->ioctl(fd_, VIDIOC_QUERYBUF, &b); r < 0) return Err{V4l2Error::io(-r)};
    int err = 0;
    void* p = io_->mmap(fd_, b.length, static_cast<off_t>(b.m.offset), &err);
    if (!p) return Err{V4l2Error::io(err)};
    // Appended in index order, so position i holds the driver's buffer i. dequeue_frame looks
    // mappings up by that index. Storing the mapping before the queue request also lets unmap_all
    // release it if that request fails.
    buffers_.emplace_back(p, b.length);
    if (int r = io_->ioctl(fd_, VIDIOC_QBUF, &b); r < 0) return Err{V4l2Error::io(-r)};
  }
  log.info("Setup {} MMAP buffers", count);
  return {};
}

// Asks without taking anything whether a filled buffer waits. Calling it before dequeue_frame
// matters because the descriptor is non-blocking: a dequeue with nothing filled comes back as an
// IO error.
V4l2Device::R<bool> V4l2Device::ready() {
  if (!streaming_.load()) return Err{V4l2Error{V4l2Error::Kind::V4l2, "Device not streaming"}};
  const int r = io_->poll_readable(fd_);
  if (r < 0) return Err{V4l2Error::io(-r)};
  return r > 0;
}

// Takes one filled buffer, copies it, gives the buffer back and stamps the copy. An empty optional
// means that a damaged buffer was returned to the driver, which is not an error for the caller.
V4l2Device::R<std::optional<CapturedFrame>> V4l2Device::dequeue_frame() {
  if (!streaming_.load()) return Err{V4l2Error{V4l2Error::Kind::V4l2, "Device not streaming"}};
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (int r = io_->ioctl(fd_, VIDIOC_DQBUF, &b); r < 0) return Err{V4l2Error::io(-r)};
  // The index comes from the driver and is checked before it selects a mapping.
  if (b.index >= buffers_.size())
    return Err{V4l2Error{V4l2Error::Kind::Buffer, fmt::format("Buffer index {} out of range ({} mapped)", b.index,
                                                              buffers_.size())}};
  const auto [addr, length] = buffers_[b.index];
  std::optional<CapturedFrame> out;
  if (b.flags & V4L2_BUF_FLAG_ERROR) {
    // A damaged buffer is given back unread; one line a second at most.
    const auto now = Clock::now();
    // The first damaged buffer is logged because last_error_log_ is still empty. Errors at 0.0,
    // 0.4 and 1.1 seconds give lines for the first and the third.
    if (!last_error_log_ || now - *last_error_log_ >= std::chrono::seconds(1)) {
      log.error("Buffer error in dequeued buffer");
      last_error_log_ = now;
    }
  } else {
    CapturedFrame f;
    // Limits the copy to the mapped length, whatever byte count the driver reports.
    const std::size_t used = std::min<std::size_t>(b.bytesused, length);
    const auto* p = static_cast<const std::uint8_t*>(addr);
    // The bytes have to be copied before the queue request below, since the driver may overwrite
    // the buffer as soon as it owns it again.
    f.data.assign(p, p + used);
    f.keyframe = (b.flags & V4L2_BUF_FLAG_KEYFRAME) != 0;
    out = std::move(f);
  }
  // Good and damaged buffers both come through here; one that is not requeued is lost to the
  // capture. A fresh struct keeps the flags of the dequeue out of the request.
  v4l2_buffer q{};
  q.index = b.index;
  q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  q.memory = V4L2_MEMORY_MMAP;
  if (int r = io_->ioctl(fd_, VIDIOC_QBUF, &q); r < 0) return Err{V4l2Error::io(-r)};
  const auto now = Clock::now();
  if (out) {
    std::uint64_t ts = 0;
    if (stream_start_ && *stream_start_ <= now) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *stream_start_).count();
      // Converts microseconds to 90,000 ticks per second: 2,000,000 µs give 180,000, and 33,333 µs
      // give 2,999 because the division truncates. Multiplying first keeps the part below a
      // second.
      ts = static_cast<std::uint64_t>(us) * 90'000 / 1'000'000;
    }
    out->pts = out->dts = ts;
    frame_count_.fetch_add(1);
    last_frame_time_ = now;
  }
  return out;
}

void V4l2Device::stop_streaming() {
  log.debug("Stopping streaming");
  // The exchange lets only one caller go on to STREAMOFF, so repeated or concurrent stops are
  // harmless. Mappings stay in place until close or the next setup.
  if (!streaming_.exchange(false)) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  (void)io_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
  device_state_.store(1);
  log.info("Streaming stopped");
}

void V4l2Device::unmap_all() {
  for (auto [p, n] : buffers_)
    if (p) io_->munmap(p, n);
  buffers_.clear();
}

// Also run by the destructor; setting fd_ to -1 makes a second call do nothing. The stream is
// stopped while the descriptor is still open, and the mappings can be released last because they
// outlive the descriptor they were made from.
void V4l2Device::close() {
  if (fd_ < 0) return;
  stop_streaming();
  io_->close(fd_);
  fd_ = -1;
  log.info("V4L2 device closed: {}", path_);
  unmap_all();
}

}  // namespace plugin_v4l2
