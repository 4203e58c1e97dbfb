/*
 * Stands in for the media server in tests by recording calls and giving prepared answers.
 * FakeStreams::publish makes a LockedFake, keeps it in `last` and returns the same object as the
 * handle, so what the tested code writes can be read through last->fake. On the subscribing side,
 * subscribe_async answers from fields the test sets beforehand. The mutex covers publish,
 * unpublish and has_stream; the other members are used without it, so a test should set them
 * before the code runs.
 */
#pragma once
// A publisher that records what it is told, for the tests of code that publishes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/media/publisher_handle.hpp"

namespace plugin_flv::testing {

namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;

// One record serves both kinds of frame. Audio entries have `video` false, the type Unknown and
// equal dts and pts.
struct WrittenFrame {
  bool video = true;
  codec::FrameType type = codec::FrameType::Unknown;
  codec::Duration dts, pts;
  std::string data;
};

class FakePublisher final : public sdk::PublisherHandle {
 public:
  std::string plugin, type;
  int video_tracks = 0, audio_tracks = 0;
  // Both stay empty until a header is set, which lets a test tell "never sent" from "sent". A
  // later header replaces the earlier one.
  std::optional<codec::Bytes> vseq, aseq;
  std::vector<codec::VideoCodecConfig> video_configs;
  std::vector<codec::AudioCodecConfig> audio_configs;
  // Audio and video share this list, so it also shows the order in which they were written.
  std::vector<WrittenFrame> frames;

  // The path is fixed and does not follow the one given to FakeStreams::publish; tests read that
  // from `published`.
  std::string stream_path() const override { return "live/pulled"; }
  std::size_t subscriber_count() const override { return 0; }
  std::string plugin_name() const override { return plugin; }
  void set_plugin_name(const std::string& n) override { plugin = n; }
  std::string publisher_type() const override { return type; }
  std::uint8_t state() const override { return 0; }
  void set_publisher_type(const std::string& t) override { type = t; }
  std::optional<std::string> get_meta(const std::string&) const override { return std::nullopt; }
  void set_meta(const std::string&, const std::string&) override {}
  void add_video_track() override { ++video_tracks; }
  void add_audio_track() override { ++audio_tracks; }
  // Track handles are null even after a track was added; adding one only raises its counter.
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override { return nullptr; }
  std::optional<codec::Bytes> audio_seq_header() const override { return aseq; }
  std::optional<codec::Bytes> video_seq_header() const override { return vseq; }
  std::optional<codec::Bytes> decoder_config() const override { return std::nullopt; }
  void set_video_seq_header(codec::Bytes h) override { vseq = std::move(h); }
  // Parameter sets are accepted and dropped. Only set_video_seq_header fills vseq.
  void set_h264_params(codec::Bytes, codec::Bytes) override {}
  void set_h265_params(codec::Bytes, codec::Bytes, codec::Bytes) override {}
  void set_audio_seq_header(codec::Bytes h) override { aseq = std::move(h); }
  void set_video_config(codec::VideoCodecConfig c) override { video_configs.push_back(std::move(c)); }
  void set_audio_config(codec::AudioCodecConfig c) override { audio_configs.push_back(std::move(c)); }
  VoidResult write_video(codec::FrameType t, codec::Duration dts, codec::Duration pts, codec::Bytes data) override {
    // The payload is turned into a string so that tests can compare it with plain text. The empty
    // result returned next means success, so this fake never makes a write fail.
    frames.push_back({true, t, dts, pts, data.to_string()});
    return {};
  }
  // Frames handed over as separate NAL units succeed but are not recorded, so a test that counts
  // `frames` does not see them.
  VoidResult write_video_nalus(codec::FrameType, codec::Duration, codec::Duration, std::vector<codec::Bytes>) override {
    return {};
  }
  VoidResult write_audio(codec::Duration ts, codec::Bytes data) override {
    // Audio has a single timestamp, which is stored as both dts and pts.
    frames.push_back({false, codec::FrameType::Unknown, ts, ts, data.to_string()});
    return {};
  }
  std::optional<codec::AudioCodecConfig> audio_config() const override {
    // The latest configuration wins: after two calls of set_audio_config the second is returned,
    // and before the first there is none.
    if (audio_configs.empty()) return std::nullopt;
    return audio_configs.back();
  }
  void dispose() override {}
  void replace_meta(std::map<std::string, std::string>) override {}
};

// The base holds a pointer to the `fake` member inside this same object, so the object has to stay
// where it was built. It is therefore created with make_shared and passed around by pointer.
class LockedFake final : public sdk::RwLockable<sdk::PublisherHandle> {
 public:
  LockedFake() : sdk::RwLockable<sdk::PublisherHandle>(&fake) {}
  FakePublisher fake;
};

// Both halves are the same object: the first lets the test inspect the fake, the second is the
// handle for the tested code.
inline std::pair<std::shared_ptr<LockedFake>, sdk::SharedPublisherHandle> make_fake() {
  auto f = std::make_shared<LockedFake>();
  return {f, f};
}

}  // namespace plugin_flv::testing

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv::testing {

// A stream manager whose publish hands out fake publishers and remembers the unpublishes.
class FakeStreams final : public sdk::StreamManager {
 public:
  std::mutex mu;
  std::vector<std::string> published, unpublished;
  // Each publish replaces this pointer, so only the newest publisher can be reached from here.
  std::shared_ptr<LockedFake> last;
  std::optional<std::string> refuse_auth;  // the refusal text of every auth check

  void* as_any() override { return this; }
  ostrivel::Result<sdk::SharedPublisherHandle, codec::MediaError> publish(std::string path) override {
    std::lock_guard lock(mu);
    published.push_back(path);
    last = std::make_shared<LockedFake>();
    return sdk::SharedPublisherHandle(last);
  }
  ostrivel::Result<std::pair<sdk::SharedPublisherHandle, std::shared_ptr<sdk::StreamDispatch>>, codec::MediaError>
  publish_default(std::string) override {
    // Fails on purpose-built terms: code that takes this route gets an error and no publisher, and
    // `published` stays unchanged.
    return ostrivel::Err{codec::MediaError::internal("not here")};
  }
  ostrivel::Result<sdk::SharedPublisherHandle, codec::MediaError> publish_as_plugin(std::string path,
                                                                                    std::string) override {
    // Must not lock `mu` itself, because publish takes it and a std::mutex cannot be locked twice
    // by one thread.
    return publish(std::move(path));
  }
  ostrivel::Result<void, codec::MediaError> check_stream_auth_sign(std::string_view, std::string_view,
                                                                   std::optional<std::string_view>, bool) override {
    if (refuse_auth) return ostrivel::Err{codec::MediaError::invalid_input(*refuse_auth)};
    return {};
  }
  void set_auth_hook(std::shared_ptr<sdk::AuthHook>) override {}
  sdk::SharedPublisherHandle get_publisher(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::StreamDispatch> get_stream(const std::string&) override { return nullptr; }
  boost::asio::awaitable<ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError>> subscribe_async(
      std::string, sdk::SubscribeOptions options) override {
    // Stored before the wait, so a test can see the options even when the subscribe is cancelled.
    // The synchronous subscribe leaves them unset.
    last_options = options;
    if (subscribe_wait.count() > 0) {  // as for a stream not published yet
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer t(executor, subscribe_wait);
      boost::system::error_code ec;
      // redirect_error delivers a cancel as an error code instead of an exception, which is what
      // allows it to be counted.
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) ++cancelled_waits;
    }
    // The factory comes before the fixed subscriber, and with neither set the call fails.
    // next_subscriber is not cleared, so repeated calls share one object.
    if (make_subscriber) co_return make_subscriber();
    if (next_subscriber) co_return next_subscriber;
    co_return ostrivel::Err{codec::MediaError::internal("no stream")};
  }
  ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError> subscribe(std::string,
                                                                                       sdk::SubscribeOptions) override {
    return ostrivel::Err{codec::MediaError::internal("no stream")};
  }
  void unsubscribe(const std::string&, sdk::SubscriberHandle&) override { ++unsubscribes; }
  bool has_stream(const std::string& path) override {
    std::lock_guard lock(mu);
    // The answer comes from `streams` alone. Publishing "live/a" does not add it there, so a test
    // must list the path itself for this to be true.
    return std::find(streams.begin(), streams.end(), path) != streams.end();
  }
  std::size_t stream_count() override { return streams.size(); }
  std::vector<std::string> stream_paths() override { return streams; }
  sdk::StreamManagerStats stats() override { return {}; }
  std::shared_ptr<sdk::VideoTrackHandle> video_track(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track(const std::string&) override { return nullptr; }
  std::unique_ptr<sdk::StreamEventReceiver> subscribe_events() override { return nullptr; }
  bool unpublish(const std::string& path) override {
    std::lock_guard lock(mu);
    // Calls are logged without checking the path, so a repeated unpublish shows up as a second
    // entry, and one for an unknown path also returns true.
    unpublished.push_back(path);
    return true;
  }
  bool force_dispose(const std::string&) override { return false; }
  bool is_running() override { return true; }

  std::vector<std::string> streams;  // paths has_stream answers true for
  std::shared_ptr<sdk::SubscriberHandle> next_subscriber;  // what subscribe_async hands out
  std::function<std::shared_ptr<sdk::SubscriberHandle>()> make_subscriber;  // or a new one each time
  std::optional<sdk::SubscribeOptions> last_options;
  std::chrono::milliseconds subscribe_wait{0};  // how long subscribe_async takes to answer
  int unsubscribes = 0;
  int cancelled_waits = 0;  // subscribe_async waits that were cancelled
};

}  // namespace plugin_flv::testing
