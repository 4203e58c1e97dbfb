/*
 * Lets tests run the media side without a real stream service and look at what came out.
 * Publishing through FakeStreams makes a fresh LockedFake, which the test fetches with last() and
 * whose inner FakePublisher collects frames and codec settings in call order. Each fake guards its
 * lists with its own mutex, so a test can look on while another thread writes. The run and
 * eventually templates drive coroutines and wait for conditions, and the remaining functions build
 * program stream bytes to feed in.
 */
#pragma once
// A publisher and a stream manager that record what the media side asks of them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/stream_manager.hpp"

namespace gbmedia {

namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
namespace asio = boost::asio;

// One recorded write, whichever method it came through. Audio entries have video false, an Unknown
// type and the same time in pts and dts; nalus is filled in only by write_video_nalus.
struct Written {
  bool video = true;
  codec::FrameType type = codec::FrameType::Unknown;
  codec::Duration pts, dts;
  std::size_t nalus = 0;
  std::string data;
};

class FakePublisher final : public sdk::PublisherHandle {
 public:
  // Guards frames and both config lists. It is mutable so that the const snapshot can lock it.
  mutable std::mutex mu;
  std::vector<Written> frames;
  std::vector<codec::VideoCodecConfig> video_configs;
  std::vector<codec::AudioCodecConfig> audio_configs;
  // Counts the calls instead of keeping a flag, so a test can tell a second dispose from the
  // first. Writes after a dispose are still recorded.
  std::atomic<int> disposed{0};
  int tracks = 0;

  std::vector<Written> snapshot() const {
    std::lock_guard l(mu);
    // The copy is made before the lock is released, so the caller can walk it while further frames
    // arrive.
    return frames;
  }
  std::string stream_path() const override { return "gb28181/x/y"; }
  std::size_t subscriber_count() const override { return 0; }
  std::string plugin_name() const override { return "gb28181"; }
  void set_plugin_name(const std::string&) override {}
  std::string publisher_type() const override { return {}; }
  std::uint8_t state() const override { return 0; }
  void set_publisher_type(const std::string&) override {}
  std::optional<std::string> get_meta(const std::string&) const override { return std::nullopt; }
  void set_meta(const std::string&, const std::string&) override {}
  // Video and audio share one counter: one call of each gives 2, and the total does not tell which
  // kinds were added.
  void add_video_track() override { ++tracks; }
  void add_audio_track() override { ++tracks; }
  // Stays null even after add_video_track, so code under test cannot reach a track through this
  // fake.
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override { return nullptr; }
  std::optional<codec::Bytes> audio_seq_header() const override { return std::nullopt; }
  std::optional<codec::Bytes> video_seq_header() const override { return std::nullopt; }
  std::optional<codec::Bytes> decoder_config() const override { return std::nullopt; }
  void set_video_seq_header(codec::Bytes) override {}
  void set_h264_params(codec::Bytes, codec::Bytes) override {}
  void set_h265_params(codec::Bytes, codec::Bytes, codec::Bytes) override {}
  void set_audio_seq_header(codec::Bytes) override {}
  void set_video_config(codec::VideoCodecConfig c) override {
    std::lock_guard l(mu);
    video_configs.push_back(std::move(c));
  }
  void set_audio_config(codec::AudioCodecConfig c) override {
    std::lock_guard l(mu);
    audio_configs.push_back(std::move(c));
  }
  VoidResult write_video(codec::FrameType t, codec::Duration dts, codec::Duration pts, codec::Bytes d) override {
    std::lock_guard l(mu);
    // This method receives dts before pts, the reverse of write_video_nalus. Written stores pts
    // first, so the two are put in that order here.
    frames.push_back({true, t, pts, dts, 0, d.to_string()});
    return {};
  }
  VoidResult write_video_nalus(codec::FrameType t, codec::Duration pts, codec::Duration dts,
                               std::vector<codec::Bytes> n) override {
    std::lock_guard l(mu);
    std::string all;
    for (auto& u : n) all += u.to_string();
    // The units are joined with nothing between them, so data loses their boundaries and only the
    // count survives.
    frames.push_back({true, t, pts, dts, n.size(), all});
    return {};
  }
  VoidResult write_audio(codec::Duration ts, codec::Bytes d) override {
    std::lock_guard l(mu);
    frames.push_back({false, codec::FrameType::Unknown, ts, ts, 0, d.to_string()});
    return {};
  }
  std::optional<codec::AudioCodecConfig> audio_config() const override { return std::nullopt; }
  void dispose() override { ++disposed; }
  void replace_meta(std::map<std::string, std::string>) override {}
};

class LockedFake final : public sdk::RwLockable<sdk::PublisherHandle> {
 public:
  // The base is built before the member, so at this point only the address of fake may be used,
  // not its contents.
  LockedFake() : sdk::RwLockable<sdk::PublisherHandle>(&fake) {}
  FakePublisher fake;
};

class FakeStreams final : public sdk::StreamManager {
 public:
  std::mutex mu;
  std::vector<std::string> published, unpublished;
  // Grows in step with published, so equal indexes belong to the same call. Holding the publishers
  // here keeps them readable after unpublish.
  std::vector<std::shared_ptr<LockedFake>> made;

  std::shared_ptr<LockedFake> last() {
    std::lock_guard l(mu);
    // Null until something has been published.
    return made.empty() ? nullptr : made.back();
  }
  void* as_any() override { return this; }
  ostrivel::Result<sdk::SharedPublisherHandle, codec::MediaError> publish(std::string path) override {
    std::lock_guard l(mu);
    // A path published twice is accepted twice, each time with a new publisher.
    published.push_back(path);
    made.push_back(std::make_shared<LockedFake>());
    return sdk::SharedPublisherHandle(made.back());
  }
  ostrivel::Result<std::pair<sdk::SharedPublisherHandle, std::shared_ptr<sdk::StreamDispatch>>, codec::MediaError>
  publish_default(std::string) override {
    return ostrivel::Err{codec::MediaError::internal("no")};
  }
  ostrivel::Result<sdk::SharedPublisherHandle, codec::MediaError> publish_as_plugin(std::string path, std::string) override {
    // The plugin name is dropped. mu must not be taken here, because publish locks it and a
    // std::mutex cannot be locked again by the same thread.
    return publish(std::move(path));
  }
  ostrivel::Result<void, codec::MediaError> check_stream_auth_sign(std::string_view, std::string_view,
                                                                   std::optional<std::string_view>, bool) override {
    return {};
  }
  void set_auth_hook(std::shared_ptr<sdk::AuthHook>) override {}
  // Lookups find nothing, even for a path that was just published; tests reach the publisher
  // through last() or made.
  sdk::SharedPublisherHandle get_publisher(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::StreamDispatch> get_stream(const std::string&) override { return nullptr; }
  asio::awaitable<ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError>> subscribe_async(
      std::string, sdk::SubscribeOptions) override {
    co_return ostrivel::Err{codec::MediaError::internal("no")};
  }
  ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError> subscribe(std::string,
                                                                                       sdk::SubscribeOptions) override {
    return ostrivel::Err{codec::MediaError::internal("no")};
  }
  void unsubscribe(const std::string&, sdk::SubscriberHandle&) override {}
  bool has_stream(const std::string&) override { return false; }
  std::size_t stream_count() override { return 0; }
  std::vector<std::string> stream_paths() override { return {}; }
  sdk::StreamManagerStats stats() override { return {}; }
  std::shared_ptr<sdk::VideoTrackHandle> video_track(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track(const std::string&) override { return nullptr; }
  std::unique_ptr<sdk::StreamEventReceiver> subscribe_events() override { return nullptr; }
  bool unpublish(const std::string& p) override {
    std::lock_guard l(mu);
    unpublished.push_back(p);
    // Reports success for unknown paths too, and does not dispose the publisher.
    return true;
  }
  bool force_dispose(const std::string&) override { return false; }
  bool is_running() override { return true; }
};

// Runs an awaitable to completion on `io`.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      // Rethrowing from the completion handler carries the exception out of run_for to the caller
      // of run; otherwise the loop would go on with done still false.
      if (e) std::rethrow_exception(e);
      done = true;
    });
    while (!done) {
      // An io_context that ran out of work is stopped, and run_for would return at once without
      // running handlers posted since. The loop has no time limit of its own, so the awaitable
      // must finish.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  } else {
    // The optional spares T a default constructor and marks completion. The coroutine holds a
    // reference to it, which stays valid because the loop below does not leave normally until it
    // is filled.
    std::optional<T> out;
    auto wrap = [](asio::awaitable<T> a, std::optional<T>& slot) -> asio::awaitable<void> {
      auto r = co_await std::move(a);
      slot.emplace(std::move(r));
    };
    asio::co_spawn(io, wrap(std::move(op), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    while (!out) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return std::move(*out);
  }
}

// Waits up to `limit` for `pred`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look after the deadline catches a condition that came true during the final sleep. With
  // a limit of zero this is the only check.
  return pred();
}

// PS packing helpers for tests: a pack header, a stream map and PES packets.
inline void put_ts(std::vector<std::uint8_t>& o, std::uint8_t prefix, std::uint64_t t) {
  // Spreads 33 bits over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1 ending the
  // first, third and fifth. For example, 9000 with prefix 2 becomes 0x21, 0x00, 0x01, 0x46, 0x51;
  // higher bits of t are lost.
  o.push_back(static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 22));
  o.push_back(static_cast<std::uint8_t>((((t >> 15) & 0x7F) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 7));
  o.push_back(static_cast<std::uint8_t>(((t & 0x7F) << 1) | 1));
}
inline std::vector<std::uint8_t> pack_header() {
  return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
}
inline std::vector<std::uint8_t> psm(std::uint8_t video_type, std::uint8_t audio_type) {
  std::vector<std::uint8_t> o = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 8, video_type, 0xE0, 0, 0, audio_type, 0xC0, 0, 0};
  o.insert(o.end(), {0, 0, 0, 0});  // CRC, not checked
  // The length field counts only what follows it, so the six bytes up to its end are taken off: 24
  // bytes give 18. The CRC has to be appended first to be counted.
  const std::size_t len = o.size() - 6;
  o[4] = static_cast<std::uint8_t>(len >> 8);
  o[5] = static_cast<std::uint8_t>(len);
  return o;
}
// A PES packet; length 0 makes it unbounded.
inline std::vector<std::uint8_t> pes(std::uint8_t sid, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts,
                                     const std::vector<std::uint8_t>& payload, bool unbounded = false) {
  std::vector<std::uint8_t> o = {0, 0, 1, sid, 0, 0, 0x80, 0, 0};
  // The prefix depends on the pair: 3 and 1 when both times are given, 2 for a lone pts. A dts
  // without a pts is left out, as if neither had been passed.
  if (pts && dts) {
    o[7] = 0xC0;
    put_ts(o, 3, *pts);
    put_ts(o, 1, *dts);
  } else if (pts) {
    o[7] = 0x80;
    put_ts(o, 2, *pts);
  }
  // Must come before the payload is appended, since it measures only the optional header bytes: 0,
  // 5 or 10.
  o[8] = static_cast<std::uint8_t>(o.size() - 9);
  o.insert(o.end(), payload.begin(), payload.end());
  if (!unbounded) {
    // A 3-byte payload with a pts makes 17 bytes and a length of 11. The field has 16 bits, so a
    // bounded packet must keep this value within 65535.
    const std::size_t len = o.size() - 6;
    o[4] = static_cast<std::uint8_t>(len >> 8);
    o[5] = static_cast<std::uint8_t>(len);
  }
  return o;
}
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  // Builds a new vector, so a caller can assign the result back to one of the parts.
  std::vector<std::uint8_t> o;
  for (auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}

}  // namespace gbmedia
