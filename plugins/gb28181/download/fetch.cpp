#include "download/fetch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "mp4/writer.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::Result;
using Clock = std::chrono::steady_clock;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::download"};
constexpr auto kPoll = std::chrono::milliseconds(40);
constexpr auto kWait = std::chrono::milliseconds(250);

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// The media of one answered session, written as it comes.
class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  ~Recorder() {
    if (writer_) (void)writer_->finish();
  }

  // Frames before the first keyframe with its decoder record are dropped: a file must start decodable.
  Result<void, Gb28181Error> video(const ostrivel::codec::AVFrame& f) {
    if (!writer_) {
      if (!f.is_keyframe() || !f.video_config || !f.video_config->record || f.video_config->record->size() == 0)
        return {};
      auto codec = f.video_config->codec;
      if (codec != ostrivel::codec::VideoCodec::H264 && codec != ostrivel::codec::VideoCodec::H265) return {};
      plugin_mp4::VideoTrack v;
      v.codec = codec;
      const auto& rec = *f.video_config->record;
      v.record.assign(rec.data(), rec.data() + rec.size());
      std::tie(v.width, v.height) = plugin_mp4::video_size_from_record(v.codec, v.record);
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return Err(Gb28181Error::io(std::error_code(errno, std::generic_category())));
      auto w = plugin_mp4::Mp4Writer::open(fd, plugin_mp4::WriterOptions{}, v, std::nullopt);
      if (!w) return Err(Gb28181Error::io_text(w.error()));
      writer_ = std::move(*w);
      base_us_ = static_cast<std::int64_t>(f.dts.as_micros());
    }
    const ostrivel::codec::Bytes* data = f.payload.any_cache_filled() ? f.payload.to_avcc() : &f.data;
    if (!data || data->size() == 0) return {};
    std::int64_t dts = static_cast<std::int64_t>(f.dts.as_micros()) - base_us_;
    std::int64_t pts = static_cast<std::int64_t>(f.pts.as_micros()) - base_us_;
    if (dts < last_dts_) dts = last_dts_;  // the writer needs rising decode times
    if (pts < dts) pts = dts;
    last_dts_ = dts;
    auto r = writer_->write(ostrivel::codec::MediaKind::Video, data->data(), data->size(), {dts, pts}, f.is_keyframe());
    if (!r) return Err(Gb28181Error::io_text(r.error()));
    bytes_ += data->size();
    return {};
  }

  bool started() const { return writer_ != nullptr; }
  // Media time of a frame from the start of the file.
  std::uint64_t offset_ms(const ostrivel::codec::AVFrame& f) const {
    auto d = static_cast<std::int64_t>(f.dts.as_micros()) - base_us_;
    return d > 0 ? static_cast<std::uint64_t>(d / 1000) : 0;
  }
  // The range is complete: media time counts as its end from now on.
  void reach_end() { ended_ = true; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t media_ms() const {
    if (ended_) return UINT64_MAX;
    return last_dts_ > 0 ? static_cast<std::uint64_t>(last_dts_ / 1000) : 0;
  }
  std::uint64_t written_ms() const { return last_dts_ > 0 ? static_cast<std::uint64_t>(last_dts_ / 1000) : 0; }

  Result<std::uint64_t, Gb28181Error> finish() {
    if (!writer_) return Err(Gb28181Error::sip("no media received from the device"));
    auto r = writer_->finish();
    writer_.reset();
    if (!r) return Err(Gb28181Error::io_text(r.error()));
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    if (ec) return Err(Gb28181Error::io(ec));
    return size;
  }

 private:
  std::string path_;
  std::unique_ptr<plugin_mp4::Mp4Writer> writer_;
  std::int64_t base_us_ = 0;
  std::int64_t last_dts_ = 0;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<Result<FetchResult, Gb28181Error>> fetch_recording(FetchPlan plan,
                                                                  std::function<void(const FetchProgress&)> report,
                                                                  std::function<bool()> cancelled) {
  auto& server = *plan.server;
  sip::RecordingInvite inv;
  inv.kind = sip::RecordingInvite::Kind::Download;
  inv.device_id = plan.device_id;
  inv.channel_id = plan.channel_id;
  inv.start_secs = plan.start_secs;
  inv.end_secs = plan.end_secs;
  inv.stream_path = plan.stream_path;
  auto invited = co_await server.send_recording_invite(std::move(inv));
  if (!invited) co_return Err(Gb28181Error::sip(invited.error().to_string()));
  const std::string call = invited->session_id;

  auto answer_by = Clock::now() + plan.answer_limit;
  while (server.invite_pending(call) && Clock::now() < answer_by) co_await sleep(kPoll);
  if (server.invite_pending(call)) {
    co_await server.end_call(plan.device_id, call);
    co_return Err(Gb28181Error::sip("the device did not answer the download request"));
  }
  auto sessions = server.services().sessions;
  auto streams = server.services().streams;
  if (!sessions || !sessions->get_session(call)) co_return Err(Gb28181Error::sip("the device refused the download request"));
  if (!streams) co_return Err(Gb28181Error::sip("no stream core to receive the recording"));

  const std::uint64_t duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, plan.end_secs - plan.start_secs)) * 1000;
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "gb28181-download";
  opts.audio = false;
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub;
  auto media_by = Clock::now() + plan.answer_limit;
  while (!sub && Clock::now() < media_by && sessions->get_session(call)) {
    auto s = streams->subscribe(plan.stream_path, opts);
    if (s) sub = *s;
    else co_await sleep(std::chrono::milliseconds(100));
  }
  Recorder rec(plan.file_path);
  std::string why_ended = "no media";
  if (sub) {
    auto last_frame = Clock::now();
    bool closed = false;
    for (;;) {
      if (cancelled && cancelled()) {
        sub->stop();
        co_await server.end_call(plan.device_id, call);
        co_return Err(Gb28181Error::invalid_state("Download cancelled by user"));
      }
      bool any = false;
      // Frames may come in bursts; what lies past the requested range is not written.
      while (rec.media_ms() < duration_ms) {
        auto v = sub->read_video();
        if (!v || !*v) break;
        any = true;
        if (rec.started() && rec.offset_ms(**v) >= duration_ms) {
          rec.reach_end();
          break;
        }
        auto w = rec.video(**v);
        if (!w) {
          sub->stop();
          co_await server.end_call(plan.device_id, call);
          co_return Err(w.error());
        }
      }
      auto now = Clock::now();
      if (any) {
        last_frame = now;
        if (report) report(FetchProgress{rec.bytes(), rec.written_ms()});
      }
      if (rec.media_ms() >= duration_ms) {
        why_ended = "end time";
        break;
      }
      if (!sessions->get_session(call)) {
        why_ended = "BYE";
        break;
      }
      if (sub->is_closed() || closed) {
        why_ended = "stream end";
        break;
      }
      if (now - last_frame > plan.media_gap) {
        why_ended = "media stop";
        break;
      }
      // The reader learns of new frames by waiting for them; the timer keeps the checks above going.
      auto woke = co_await ostrivel::async::first_of(sleep(kWait), sub->wait_for_data());
      if (woke.index() == 1 && !std::get<1>(woke)) closed = true;
    }
    sub->stop();
    streams->unsubscribe(plan.stream_path, *sub);
  }
  if (sessions->get_session(call)) co_await server.end_call(plan.device_id, call);
  auto size = rec.finish();
  if (!size) co_return Err(size.error());
  kLog.info("Download of {} ended on {}: {} ms of media, {} bytes", plan.device_id, why_ended, rec.written_ms(), *size);
  co_return FetchResult{*size, rec.written_ms()};
}

}  // namespace plugin_gb28181
