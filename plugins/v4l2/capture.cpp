#include "v4l2/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/ts_demux.hpp"

namespace plugin_v4l2 {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
const ostrivel::Logger log{"plugin_v4l2::capture"};

// How often an idle node without a descriptor to wait on is asked for a filled buffer, and the
// pause after a failed one.
constexpr auto kIdlePoll = std::chrono::milliseconds(4);
constexpr auto kErrorPause = std::chrono::milliseconds(10);
constexpr auto kStopWait = std::chrono::seconds(3);

codec::Duration from_90k(std::uint64_t t) { return codec::Duration::from_micros(t * 1'000'000 / 90'000); }

}  // namespace

FrameWriter::FrameWriter(std::string name, ostrivel::sdk::SharedPublisherHandle publisher, PixelFormat format,
                         std::uint32_t width, std::uint32_t height)
    : name_(std::move(name)), publisher_(publisher), format_(format), width_(width), height_(height),
      bridge_(std::move(publisher)) {}

bool FrameWriter::write(const CapturedFrame& frame) {
  if (!publisher_) return false;
  if (!track_ready_) {
    if (!is_coded(format_)) {
      codec::VideoCodecConfig cfg;
      cfg.codec = codec::VideoCodec::Unknown;
      cfg.width = width_;
      cfg.height = height_;
      publisher_->write()->set_video_config(std::move(cfg));
      log.warn("Device {} captures {}: captured but not carried, no output plays it (no transcoding)", name_,
               display_name(format_));
    }
    track_ready_ = true;
  }
  const auto ts = from_90k(frame.pts);
  if (!is_coded(format_)) {
    // Outputs would label unknown video as H.264: the frames stay here, counted, not written.
    ++captured_raw_;
    return true;
  }
  const auto vc = format_ == PixelFormat::H265 ? codec::VideoCodec::H265 : codec::VideoCodec::H264;
  codec::ts::TsVideoFrame f;
  f.codec = vc;
  f.pts = f.dts = ts;
  f.keyframe = frame.keyframe;
  for (auto& u : codec::scan_annexb_units(std::span<const std::uint8_t>(frame.data))) {
    if (u.size() == 0) continue;
    const std::uint8_t h = u.data()[0];
    if (codec::is_access_unit_delimiter(vc, h)) continue;
    if (vc == codec::VideoCodec::H264) {
      const auto t = codec::h264_nal_type(h);
      if (t == 7) params_.sps = u;
      else if (t == 8) params_.pps = u;
      else if (t == 5) f.keyframe = true;
    } else {
      const auto t = codec::h265_nal_type(h);
      if (t == 32) params_.vps = u;
      else if (t == 33) params_.sps = u;
      else if (t == 34) params_.pps = u;
      else if (codec::is_h265_irap_type(t)) f.keyframe = true;
    }
    f.units.push_back(std::move(u));
  }
  if (f.units.empty()) return true;
  f.params = params_;
  const auto before = bridge_.video_frames();
  bridge_.on_video(f);
  if (bridge_.video_frames() != before) ++written_;
  return true;
}

V4l2Capture::V4l2Capture(std::shared_ptr<DeviceIo> io, DeviceConfig config,
                         ostrivel::sdk::SharedPublisherHandle publisher)
    : io_(std::move(io)), config_(std::move(config)), publisher_(std::move(publisher)) {}

ostrivel::Result<void, V4l2Error> V4l2Capture::start(const asio::any_io_executor& ex) {
  log.info("Starting capture for: {} ({})", config_.name, config_.path);
  auto pf = parse_pixel_format(config_.format);
  if (!pf) return ostrivel::Err{V4l2Error{V4l2Error::Kind::UnsupportedFormat, config_.format}};
  format_ = *pf;
  auto dev = V4l2Device::open(io_, config_.path);
  if (!dev) return ostrivel::Err{dev.error()};
  auto d = std::move(dev).value();
  if (auto r = d->set_format(config_.width, config_.height, format_); !r) return r;
  if (auto r = d->set_frame_rate(config_.fps); !r) return r;
  if (auto r = d->start_streaming(); !r) return r;
  ostrivel::async::CancellationToken ended;
  auto strand = asio::make_strand(ex);
  {
    std::lock_guard lock(mu_);
    device_ = std::move(d);
    ended_ = ended;
    loop_ex_ = strand;
  }
  running_.store(true);
  finished_.store(false);
  asio::co_spawn(strand, [self = shared_from_this(), ended]() { return self->loop(ended); }, asio::detached);
  log.info("Capture started for: {}", config_.name);
  return {};
}

asio::awaitable<void> V4l2Capture::loop(ostrivel::async::CancellationToken ended) {
  log.info("Capture loop started for: {}", config_.name);
  const auto ex = co_await asio::this_coro::executor;
  // A dup of the node's descriptor, our own to wait on and to close whatever the device does.
  asio::posix::stream_descriptor readable(ex);
  std::uint32_t width = 0, height = 0;
  {
    std::lock_guard lock(mu_);
    if (device_) {
      width = device_->width();
      height = device_->height();
      if (const int h = device_->wait_handle(); h >= 0) {
        if (const int fd = ::fcntl(h, F_DUPFD_CLOEXEC, 0); fd >= 0) {
          boost::system::error_code ec;
          readable.assign(fd, ec);
          if (ec) ::close(fd);
        }
      }
    }
  }
  waiting_ = &readable;
  FrameWriter writer(config_.name, publisher_, format_, width, height);
  asio::steady_timer timer(ex);
  bool woken = false;  // the last round ended in a readiness wait
  while (running_.load()) {
    std::optional<CapturedFrame> frame;
    auto pause = std::chrono::milliseconds(0);
    bool wait_readable = false;
    {
      std::lock_guard lock(mu_);
      if (!device_) {
        log.error("Device not available for: {}", config_.name);
        break;
      }
      auto ready = device_->ready();
      if (!ready) {
        log.error("Capture error for {}: {}", config_.name, ready.error().to_string());
        pause = kErrorPause;
      } else if (!*ready) {
        // A wake-up that brought no buffer (a hang-up without an error, say) is followed by one
        // poll interval, so such a node cannot spin the task.
        if (readable.is_open() && !woken) wait_readable = true;
        else pause = kIdlePoll;
      } else if (auto r = device_->dequeue_frame(); !r) {
        log.error("Capture error for {}: {}", config_.name, r.error().to_string());
        pause = kErrorPause;
      } else {
        frame = std::move(r).value();
      }
    }
    if (frame) writer.write(*frame);
    woken = wait_readable;
    if (wait_readable) {
      boost::system::error_code ec;
      co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      // A descriptor the reactor refuses is given up for polling rather than spun on.
      if (ec && ec != asio::error::operation_aborted) readable.close(ec);
    }
    if (pause.count() > 0) {
      timer.expires_after(pause);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  waiting_ = nullptr;
  {
    boost::system::error_code ec;
    readable.close(ec);
  }
  {
    // Nothing to wake any more; the strand is not kept past its task (nor its runtime).
    std::lock_guard lock(mu_);
    loop_ex_ = {};
  }
  log.info("Capture loop stopped for: {}", config_.name);
  finished_.store(true);
  ended.cancel();
}

asio::awaitable<void> V4l2Capture::stop() {
  if (!running_.exchange(false)) co_return;
  log.info("Stopping capture for: {}", config_.name);
  // The task signals its end as it leaves the loop; a wedged one is not waited for past 3 s.
  ostrivel::async::CancellationToken ended;
  asio::any_io_executor loop_ex;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    loop_ex = loop_ex_;
  }
  // A task waiting for the node to turn readable is woken on its own strand (the wait is touched
  // nowhere else); it then sees the flag.
  if (loop_ex) {
    asio::post(loop_ex, [self = shared_from_this()] {
      if (self->waiting_) {
        boost::system::error_code ec;
        self->waiting_->cancel(ec);
      }
    });
  }
  if (!finished_.load())
    co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(ended.cancelled(), kStopWait));
  std::unique_ptr<V4l2Device> d;
  {
    std::lock_guard lock(mu_);
    d = std::move(device_);
  }
  if (d) {
    d->stop_streaming();
    d->close();
  }
  log.info("Capture stopped for: {}", config_.name);
}

}  // namespace plugin_v4l2
