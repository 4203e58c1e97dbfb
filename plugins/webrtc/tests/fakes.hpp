/*
 * Stands in for the transport and the stream manager so that the WebRTC shell can run in one
 * thread without a network. FakeFactory makes a FakePeer for each connection and keeps it, and
 * FakeManager holds the publishers by path. Tests steer the fakes through public flags and
 * callbacks set before or between calls, then read the recorded vectors and counters. Events such
 * as a state change are raised by the test itself and reach the registered callback synchronously.
 * run() drives a coroutine on the test's io_context until its result is there.
 */
#pragma once
// A peer connection and a stream manager that record what the shell asks of them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"
#include "sdk/services/stream_manager.hpp"
#include "transport/peer_connection.hpp"

namespace plugin_webrtc::testing {

namespace asio = boost::asio;
using namespace plugin_webrtc::transport;

// Offers a data channel (mid 0) and one H264 video track (mid 1), with no candidate lines; tests
// add candidates by PATCH. Each line ends in CRLF, so a test can append another attribute
// directly. "H264" occurs once, which lets a test swap the codec by replacing the first match.
inline const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=sctp-port:5000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n";

namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;

// A publisher that keeps only what the offer handling sets.
class FakePublisher final : public sdk::PublisherHandle {
 public:
  std::string plugin, type;
  std::uint8_t publisher_state = 0;
  std::size_t subscribers = 0;
  std::optional<codec::Bytes> vseq;
  // One write_video_nalus call. The second duration passed to that call is not kept.
  struct Picture {
    codec::FrameType type;
    codec::Duration pts;
    std::vector<codec::Bytes> nals;
  };
  std::vector<Picture> video;
  std::vector<std::pair<codec::Duration, codec::Bytes>> audio;
  std::optional<codec::VideoCodecConfig> video_cfg;
  std::optional<codec::AudioCodecConfig> audio_cfg;

  std::string stream_path() const override { return "live/test"; }
  std::size_t subscriber_count() const override { return subscribers; }
  std::string plugin_name() const override { return plugin; }
  void set_plugin_name(const std::string& n) override { plugin = n; }
  std::string publisher_type() const override { return type; }
  std::uint8_t state() const override { return publisher_state; }
  void set_publisher_type(const std::string& t) override { type = t; }
  std::optional<std::string> get_meta(const std::string&) const override { return std::nullopt; }
  void set_meta(const std::string&, const std::string&) override {}
  void add_video_track() override {}
  void add_audio_track() override {}
  // Both track getters return null, even after add_video_track or add_audio_track, so code using
  // this fake must write through the publisher itself.
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override { return nullptr; }
  std::optional<codec::Bytes> audio_seq_header() const override { return std::nullopt; }
  std::optional<codec::Bytes> video_seq_header() const override { return vseq; }
  std::optional<codec::Bytes> decoder_config() const override { return std::nullopt; }
  void set_video_seq_header(codec::Bytes h) override { vseq = std::move(h); }
  void set_h264_params(codec::Bytes, codec::Bytes) override {}
  void set_h265_params(codec::Bytes, codec::Bytes, codec::Bytes) override {}
  void set_audio_seq_header(codec::Bytes) override {}
  void set_video_config(codec::VideoCodecConfig c) override { video_cfg = std::move(c); }
  void set_audio_config(codec::AudioCodecConfig c) override { audio_cfg = c; }
  // Succeeds without leaving a trace; pictures show up in `video` only when written through
  // write_video_nalus.
  VoidResult write_video(codec::FrameType, codec::Duration, codec::Duration, codec::Bytes) override { return {}; }
  VoidResult write_video_nalus(codec::FrameType t, codec::Duration pts, codec::Duration, std::vector<codec::Bytes> n) override {
    video.push_back({t, pts, std::move(n)});
    return {};
  }
  // When set, every audio write fails with it.
  std::optional<codec::MediaError> audio_failure;
  VoidResult write_audio(codec::Duration pts, codec::Bytes data) override {
    // Tested before recording, so a failed write adds no entry to `audio`.
    if (audio_failure) return ostrivel::Err{*audio_failure};
    audio.emplace_back(pts, std::move(data));
    return {};
  }
  std::optional<codec::AudioCodecConfig> audio_config() const override { return audio_cfg; }
  void dispose() override {}
  void replace_meta(std::map<std::string, std::string>) override {}
};

class LockedFake final : public sdk::RwLockable<sdk::PublisherHandle> {
 public:
  // The base is initialised before `fake`, so it receives the address of a member not yet
  // constructed. Taking that address is allowed, but the base constructor must do no more than
  // store it.
  LockedFake() : sdk::RwLockable<sdk::PublisherHandle>(&fake) {}
  FakePublisher fake;
};

class FakeChannel final : public DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  std::string_view label() const override { return label_; }
  // The same id for every channel; the log line "(id=1)" in the data channel tests comes from
  // here.
  std::optional<std::uint16_t> id() const override { return 1; }
  ostrivel::Result<void, WebRtcError> send(std::string_view, bool) override { return {}; }
  // Keeps one callback; registering again replaces the earlier one.
  void on_event(std::function<void(const Event&)> cb) override { events = std::move(cb); }
  // Raises no Closed event. A test that wants one fires it.
  void close() override {}
  // Calls the callback on the caller's stack, and drops the event if none is registered.
  void fire(Event e) {
    if (events) events(e);
  }
  std::function<void(const Event&)> events;

 private:
  std::string label_;
};

class FakePeer final : public PeerConnection {
 public:
  asio::awaitable<ostrivel::Result<std::string, WebRtcError>> accept_offer(std::string offer) override {
    // Recorded before the failure check, so a refused offer is still listed.
    offers.push_back(offer);
    if (fail_answer) co_return ostrivel::Err{WebRtcError::dtls("handshake setup failed")};
    co_return answer;
  }
  ostrivel::Result<void, WebRtcError> add_remote_candidate(std::string_view c) override {
    candidates.emplace_back(c);
    return {};
  }
  void close() override {
    // A second close is not filtered out: it counts and notifies again. Tests can therefore tell
    // from `closes` whether the shell closed a peer twice.
    ++closes;
    // Runs before the state changes, so the hook sees the shell as it was at the moment close was
    // called.
    if (on_close) on_close();
    set_state(PeerState::Closed);
  }
  std::function<void()> on_close;
  PeerState state() const override { return state_; }
  void on_state_change(std::function<void(PeerState)> cb) override { cb_ = std::move(cb); }
  asio::awaitable<ostrivel::Result<StatsReport, WebRtcError>> stats() override {
    if (stuck) {
      // The stuck variant waits an hour on a timer, so in practice it ends by cancellation.
      // redirect_error turns that into an error code instead of an exception, which lets the
      // coroutine go on to return the timeout error.
      const auto coro_executor = co_await asio::this_coro::executor;
      asio::steady_timer t(coro_executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return ostrivel::Err{WebRtcError::timeout("cancelled")};
    }
    co_return report;
  }
  ostrivel::Result<std::shared_ptr<DataChannel>, WebRtcError> create_data_channel(const DataChannelOptions& o) override {
    // Only the label is noted. The channel itself is not kept, so it lives as long as the caller
    // holds it.
    channels.push_back(o.label);
    return std::shared_ptr<DataChannel>(std::make_shared<FakeChannel>(o.label));
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) override { remote_channels = std::move(cb); }
  // Public so that a test can call it as though the remote had opened a channel; it is empty until
  // the shell registers.
  std::function<void(std::shared_ptr<DataChannel>)> remote_channels;

  // Stores the state first, so a callback that asks state() gets the new value. Repeated states
  // are passed on as well.
  void set_state(PeerState s) {
    state_ = s;
    if (cb_) cb_(s);
  }

  // What the media sender wrote, one entry per RTP packet.
  struct Sent {
    MediaKind kind;
    bool marker;
    std::uint32_t timestamp;
  };
  ostrivel::Result<void, WebRtcError> send_rtp(MediaKind kind, bool marker, std::uint32_t timestamp,
                                               std::span<const std::uint8_t>, const codec::Bytes&) override {
    // The span and the bytes are dropped; kind, marker and timestamp are what tests can check.
    sent.push_back({kind, marker, timestamp});
    return {};
  }
  std::vector<Sent> sent;
  // Stands for the remote's PLI.
  void on_keyframe_request(std::function<void()> cb) override { keyframe_request = std::move(cb); }
  std::function<void()> keyframe_request;

  // Says recvonly and setup:active, and accept_offer returns it as it stands. A reply to a play
  // offer with sendonly and setup:passive therefore shows that the handler rewrote it.
  std::string answer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:0\r\na=recvonly\r\na=setup:active\r\na=fingerprint:sha-256 AA\r\n";
  bool fail_answer = false;
  bool stuck = false;
  StatsReport report;
  std::vector<std::string> offers, candidates, channels;
  int closes = 0;

 private:
  PeerState state_ = PeerState::New;
  std::function<void(PeerState)> cb_;
};

class FakeFactory final : public PeerConnectionFactory {
 public:
  ostrivel::Result<std::shared_ptr<PeerConnection>, WebRtcError> create(const PeerConfig&) override {
    auto p = std::make_shared<FakePeer>();
    // Copied when the peer is made, so changing the factory's flag affects later peers and not
    // existing ones.
    p->fail_answer = fail_answers;
    // Holds a strong reference, so a peer can still be examined after its session is gone. The
    // order is that of creation, and an empty list shows that an offer was refused before a
    // connection was made.
    made.push_back(p);
    return std::shared_ptr<PeerConnection>(p);
  }
  bool fail_answers = false;
  std::vector<std::shared_ptr<FakePeer>> made;
};

class FakeManager final : public ostrivel::sdk::StreamManager {
 public:
  using MediaError = ostrivel::codec::MediaError;
  template <typename T>
  using R = ostrivel::Result<T, MediaError>;
  void* as_any() override { return this; }
  // This and publish_default always fail, so a publisher in the map came from publish_as_plugin or
  // from the test itself.
  R<ostrivel::sdk::SharedPublisherHandle> publish(std::string) override { return ostrivel::Err{MediaError::internal("no")}; }
  R<std::pair<ostrivel::sdk::SharedPublisherHandle, std::shared_ptr<ostrivel::sdk::StreamDispatch>>> publish_default(
      std::string) override {
    return ostrivel::Err{MediaError::internal("no")};
  }
  // One publisher per path: a second publish fails as the real manager's does.
  R<ostrivel::sdk::SharedPublisherHandle> publish_as_plugin(std::string path, std::string) override {
    if (publishers.count(path)) return ostrivel::Err{MediaError::internal("stream already exists: " + path)};
    auto p = std::make_shared<LockedFake>();
    publishers[path] = p;
    return ostrivel::sdk::SharedPublisherHandle(p);
  }
  ostrivel::Result<void, MediaError> check_stream_auth_sign(std::string_view plugin, std::string_view path,
                                                           std::optional<std::string_view> query, bool pub) override {
    // Noted before the refusal, in the form "plugin|path|query|pub" or "...|play". A missing query
    // is written as "-", which keeps it apart from an empty one.
    auth_calls.push_back(std::string(plugin) + "|" + std::string(path) + "|" + std::string(query.value_or("-")) + "|" +
                         (pub ? "pub" : "play"));
    if (refuse) return ostrivel::Err{MediaError::invalid_input("auth refused")};
    return {};
  }
  void set_auth_hook(std::shared_ptr<ostrivel::sdk::AuthHook>) override {}
  ostrivel::sdk::SharedPublisherHandle get_publisher(const std::string& path) override {
    auto it = publishers.find(path);
    return it == publishers.end() ? nullptr : ostrivel::sdk::SharedPublisherHandle(it->second);
  }
  std::shared_ptr<ostrivel::sdk::StreamDispatch> get_stream(const std::string&) override { return nullptr; }
  // Always fails; just the synchronous subscribe can hand out a subscriber.
  asio::awaitable<R<std::shared_ptr<ostrivel::sdk::SubscriberHandle>>> subscribe_async(
      std::string, ostrivel::sdk::SubscribeOptions) override {
    co_return ostrivel::Err{MediaError::internal("no")};
  }
  R<std::shared_ptr<ostrivel::sdk::SubscriberHandle>> subscribe(std::string, ostrivel::sdk::SubscribeOptions) override {
    // Every caller gets this same handle, whatever path it asks for.
    if (subscriber) return subscriber;
    return ostrivel::Err{MediaError::internal("no")};
  }
  // What subscribe hands out when set.
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber;
  void unsubscribe(const std::string&, ostrivel::sdk::SubscriberHandle&) override {}
  // One answer for all paths, independent of `publishers`. It is true by default, so a play offer
  // works without anything being published first.
  bool has_stream(const std::string&) override { return streams_exist; }
  std::size_t stream_count() override { return 0; }
  std::vector<std::string> stream_paths() override { return {}; }
  ostrivel::sdk::StreamManagerStats stats() override { return {}; }
  std::shared_ptr<ostrivel::sdk::VideoTrackHandle> video_track(const std::string&) override { return nullptr; }
  std::shared_ptr<ostrivel::sdk::AudioTrackHandle> audio_track(const std::string&) override { return nullptr; }
  std::unique_ptr<ostrivel::sdk::StreamEventReceiver> subscribe_events() override { return nullptr; }
  // Removes whatever is at the path, without asking whose it is, and reports success even for an
  // unknown path. Checking that the publisher is still its own is thus left to the caller.
  bool unpublish(const std::string& p) override {
    unpublished.push_back(p);
    publishers.erase(p);
    return true;
  }
  bool force_dispose(const std::string&) override { return false; }
  bool is_running() override { return true; }

  bool refuse = false;
  bool streams_exist = true;
  std::map<std::string, std::shared_ptr<LockedFake>> publishers;
  std::vector<std::string> auth_calls, unpublished;
};

// Runs an awaitable to completion on `io` (which keeps running afterwards for posted work).
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Handlers are run one at a time, so the loop stops as soon as the result is ready and leaves
  // other queued work for later. `io` must not be stopped and `op` must be able to finish through
  // it: run_one on a stopped context returns at once and the loop would spin. get() rethrows an
  // exception that left the coroutine.
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

}  // namespace plugin_webrtc::testing
