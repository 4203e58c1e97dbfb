/*
 * Runs one configured device as a coroutine on a strand: start() spawns run(), which picks
 * capture() or playback() by the lower-cased type and logs an error they return. Captured frames
 * pass from the device through a byte buffer to the stream's publisher, while counters and a short
 * history record them for other threads. The running flag in the shared status is the stop request
 * both loops look at, and they suspend on a timer between looks. finished_ and the ended_ token
 * tell stop() that the task is done, so run() sets them last.
 */
#include "alsa/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/bytes.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_alsa {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
using ostrivel::Err;
using codec::MediaError;
using VoidResult = ostrivel::Result<void, MediaError>;
const ostrivel::Logger log{"plugin_alsa::capture"};

// Short against the 20 ms chunk, so a full chunk waits about 2 ms at most before the loop looks
// again.
constexpr auto kIdlePoll = std::chrono::milliseconds(2);
constexpr auto kPlaybackPoll = std::chrono::milliseconds(20);
constexpr auto kStopWait = std::chrono::seconds(3);

// Suspends the coroutine without blocking its thread. The timer's error lands in `ec` instead of
// being thrown, so a cancelled wait just returns and the caller's loop tests its condition again.
asio::awaitable<void> pause(asio::steady_timer& t, std::chrono::milliseconds d) {
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

codec::AudioCodecConfig audio_config_for(SampleFormat f, std::uint32_t rate, std::uint32_t channels,
                                         std::uint32_t frame_bytes) {
  codec::AudioCodecConfig c;
  c.sample_rate = rate;
  c.channels = static_cast<std::uint8_t>(channels);
  // Derived from the kernel's frame size, so this is the storage width: 24-bit stereo has 8-byte
  // frames, and 8 * 8 / 2 gives 32. Zero channels give 0 instead of a division by zero.
  c.bits_per_sample = static_cast<std::uint8_t>(channels ? frame_bytes * 8 / channels : 0);
  c.codec = f == SampleFormat::MuLaw ? codec::AudioCodec::PCMU
            : f == SampleFormat::ALaw ? codec::AudioCodec::PCMA
                                      : codec::AudioCodec::Unknown;
  return c;
}

// type_ and the fallback status are built from the member config_, as the parameter has been moved
// from by then. This relies on config_ being declared before both in the class.
AlsaTask::AlsaTask(std::shared_ptr<DeviceIo> io, DeviceConfig config,
                   std::shared_ptr<ostrivel::sdk::StreamManager> manager, std::shared_ptr<SharedAlsaDeviceStatus> status)
    : io_(std::move(io)),
      config_(std::move(config)),
      type_(lower(config_.type)),
      manager_(std::move(manager)),
      status_(status ? std::move(status) : std::make_shared<SharedAlsaDeviceStatus>(AlsaDeviceStatus::of(config_))) {}

// The task must be owned by a shared_ptr: the spawned lambda holds `self`, which keeps the object
// alive while run() is suspended. The flags are set before the spawn, since a loop that found
// running still false would end at once. A new token is made for each start because a fired one
// stays fired, and a later stop() would then not wait.
void AlsaTask::start(const asio::any_io_executor& ex) {
  ostrivel::async::CancellationToken ended;
  {
    std::lock_guard lock(ended_mu_);
    ended_ = ended;
  }
  status_->set_running(true);
  finished_.store(false);
  asio::co_spawn(
      asio::make_strand(ex), [self = shared_from_this(), ended]() { return self->run(ended); }, asio::detached);
}

// `ended` comes by value, so this run signals the token of its own start() even if ended_ has been
// replaced since.
asio::awaitable<void> AlsaTask::run(ostrivel::async::CancellationToken ended) {
  log.info("Starting ALSA device '{}'", config_.name);
  if (type_ == "capture") {
    auto r = co_await capture();
    if (!r) log.error("Capture device '{}' error: {}", config_.name, r.error().to_string());
  } else if (type_ == "playback" || type_ == "duplex") {
    auto r = co_await playback();
    if (!r) log.error("Playback device '{}' error: {}", config_.name, r.error().to_string());
  } else {
    log.error("Unknown device type: {}", type_);
  }
  // Reached after an error too, so a device that failed to open also reads as stopped. finished_
  // is set before the token fires, so whoever the token wakes already sees finished() true.
  status_->set_running(false);
  finished_.store(true);
  ended.cancel();
}

asio::awaitable<VoidResult> AlsaTask::capture() {
  const auto format = parse_sample_format(config_.format);
  if (format == SampleFormat::Invalid) co_return Err{MediaError::internal("Unsupported format: " + config_.format)};
  // 16000 Hz gives 320 frames and 44100 Hz gives 882. The division truncates, so 11025 Hz gives
  // 220.
  const std::uint64_t chunk_frames = std::uint64_t(config_.sample_rate) * 20 / 1000;
  auto opened = AlsaPcmDevice::open(io_, config_.device, false);
  if (!opened) co_return Err{MediaError::internal(opened.error().to_string())};
  auto dev = std::move(opened).value();
  // Ready only once a whole chunk is there.
  if (auto r = dev->configure(format, config_.sample_rate, config_.channels, std::max<std::uint64_t>(chunk_frames, 1));
      !r)
    co_return Err{MediaError::internal(r.error().to_string())};
  log.info("ALSA capture started: {}Hz, {}ch, format={}", config_.sample_rate, config_.channels, format_name(format));
  ostrivel::sdk::SharedPublisherHandle publisher;
  if (manager_ && config_.stream_path) {
    // A publisher that already exists for the path is reused; a new one is published only when
    // there is none.
    publisher = manager_->get_publisher(*config_.stream_path);
    if (!publisher) {
      auto p = manager_->publish(*config_.stream_path);
      if (!p) co_return Err{p.error()};
      publisher = std::move(p).value();
    }
    // `w` goes out of scope with this block, so it is not held across the suspensions of the read
    // loop.
    auto w = publisher->write();
    w->add_audio_track();
    w->set_audio_config(audio_config_for(format, config_.sample_rate, config_.channels, dev->frame_bytes()));
    if (format != SampleFormat::MuLaw && format != SampleFormat::ALaw)
      log.warn("Device '{}' captures linear PCM ({}): captured but not carried, no output plays it (no transcoding)",
               config_.name, format_name(format));
  }
  // Frames and durations count by the kernel's frame size (4 bytes a sample for 24-bit formats).
  const bool carried = format == SampleFormat::MuLaw || format == SampleFormat::ALaw;
  const std::uint32_t frame_bytes = dev->frame_bytes();
  // With a frame size of 0 the buffer below would be empty while read_frames still asked for
  // chunk_frames frames.
  if (frame_bytes == 0) co_return Err{MediaError::internal("ALSA error: Device not configured")};
  // The media clock advances by frames read and not by wall time, so frames lost in an overrun add
  // nothing to it.
  std::uint64_t ts_us = 0;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (status_->running()) {
    auto ready = dev->ready();
    if (!ready) co_return Err{MediaError::internal(ready.error().to_string())};
    if (!*ready) {
      co_await pause(timer, kIdlePoll);
      continue;
    }
    std::vector<std::uint8_t> buf(chunk_frames * frame_bytes);
    auto got = dev->read_frames(buf.data(), chunk_frames);
    if (!got) {
      // read_frames passes on the kernel's -EPIPE as kind Io with the positive code. It is the one
      // read error the loop survives; the others end the capture.
      if (got.error().kind == AlsaError::Kind::Io && got.error().code == EPIPE) {
        log.warn("Overrun on ALSA device '{}': preparing it again", config_.name);
        if (auto p = dev->prepare(); !p) co_return Err{MediaError::internal(p.error().to_string())};
        continue;
      }
      co_return Err{MediaError::internal(got.error().to_string())};
    }
    // Poll can report ready and the read still find nothing (EAGAIN), so this pauses as well
    // instead of spinning.
    if (*got == 0) {
      co_await pause(timer, kIdlePoll);
      continue;
    }
    // A read may be short: 300 frames of 2 bytes cut the 640-byte buffer to 600, so no unfilled
    // bytes are sent or counted.
    buf.resize(static_cast<std::size_t>(*got) * frame_bytes);
    frames_.fetch_add(*got);
    // Added before the write, so a chunk is stamped with its end: 320 frames at 16000 Hz add 20000
    // us, and the first chunk carries 20000.
    ts_us += *got * 1'000'000 / config_.sample_rate;
    // Outputs take unknown audio for AAC: linear PCM is captured and counted, not written.
    if (publisher && carried) {
      auto r = publisher->read()->write_audio(codec::Duration::from_micros(ts_us),
                                              codec::Bytes::copy_from(buf.data(), buf.size()));
      if (!r) co_return Err{r.error()};
    }
    {
      // recent_chunks() may run on another thread, hence the lock. A chunk whose write failed has
      // returned above, so it counts in frames_ but not here or in chunks_.
      std::lock_guard lock(chunks_mu_);
      recent_.push_back({ts_us, buf.size()});
      if (recent_.size() > 64) recent_.pop_front();
    }
    chunks_.fetch_add(1);
  }
  log.info("ALSA capture stopped: {} frames captured", frames_.load());
  co_return VoidResult{};
}

// Opens the playback side, for duplex devices too, and keeps `dev` alive until the running flag
// clears; its destructor then closes the node.
asio::awaitable<VoidResult> AlsaTask::playback() {
  const auto format = parse_sample_format(config_.format);
  if (format == SampleFormat::Invalid) co_return Err{MediaError::internal("Unsupported format: " + config_.format)};
  auto opened = AlsaPcmDevice::open(io_, config_.device, true);
  if (!opened) co_return Err{MediaError::internal(opened.error().to_string())};
  auto dev = std::move(opened).value();
  if (auto r = dev->configure(format, config_.sample_rate, config_.channels); !r)
    co_return Err{MediaError::internal(r.error().to_string())};
  log.info("ALSA playback started: {}Hz, {}ch, format={}, volume={}%", config_.sample_rate, config_.channels,
           format_name(format), std::min<std::uint32_t>(config_.volume, 100));
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (status_->running()) co_await pause(timer, kPlaybackPoll);
  log.info("ALSA playback stopped: {} frames played", 0);
  co_return VoidResult{};
}

// Returns a copy made under the lock, oldest chunk first, so the caller can keep it while the task
// goes on.
std::vector<AlsaTask::Chunk> AlsaTask::recent_chunks() const {
  std::lock_guard lock(chunks_mu_);
  return {recent_.begin(), recent_.end()};
}

asio::awaitable<void> AlsaTask::stop() {
  status_->set_running(false);
  // The task signals its end as it returns; a wedged one is not waited for past 3 s.
  ostrivel::async::CancellationToken ended;
  {
    // The lock covers just the copy, since start() may replace ended_, and it is released before
    // the wait below suspends.
    std::lock_guard lock(ended_mu_);
    ended = ended_;
  }
  // finished_ starts out true, so stopping a task that was never started returns at once instead
  // of waiting 3 s on a token nobody fires.
  if (!finished_.load())
    co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(ended.cancelled(), kStopWait));
}

}  // namespace plugin_alsa
