#pragma once
// One SIP server of the GB28181 plugin: a UDP or TCP listener for one SIP identity, the
// tables its request and response handling share, and the commands it sends to devices.
// A server is driven from one executor; its tables are locked for callers on other threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sip/admission.hpp"
#include "sip/auth.hpp"
#include "sip/builder.hpp"
#include "sip/config.hpp"
#include "sip/parser.hpp"
#include "sip/recording.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181::sip {

// One accepted TCP connection; writes are queued so that concurrent senders do not interleave.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(boost::asio::ip::tcp::socket s);
  const Endpoint& peer() const { return peer_; }
  bool open() const { return open_.load(); }
  Result<void, MediaError> write(std::string text);
  void close();
  // Something is queued or being written.
  bool writes_pending();
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The device whose registration was answered 200 on this connection (empty: none, or it
  // unregistered here).
  void set_device(std::string id) {
    std::lock_guard lock(mu_);
    device_ = std::move(id);
  }
  std::string device() {
    std::lock_guard lock(mu_);
    return device_;
  }
  // The connection's place at the door, marked busy when media is asked for on it.
  void set_place(ostrivel::sdk::network::ConnectionGate::FirstMessage place) {
    std::lock_guard lock(mu_);
    place_ = std::move(place);
  }
  void mark_busy() {
    std::lock_guard lock(mu_);
    place_();
  }

 private:
  boost::asio::awaitable<void> drain();
  boost::asio::ip::tcp::socket socket_;
  Endpoint peer_;
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::string device_;
  ostrivel::sdk::network::ConnectionGate::FirstMessage place_;
};

// Where a received request came from, and so where its answer goes.
struct ReplyPath {
  std::shared_ptr<boost::asio::ip::udp::socket> udp;
  std::shared_ptr<TcpConnection> tcp;
};

struct InviteResult {
  std::string session_id;
  std::string ssrc;
  std::string stream_path;
};

struct PlaybackControl {
  enum class Kind : std::uint8_t { Pause, Resume, Seek, Speed };
  Kind kind = Kind::Pause;
  std::uint64_t position = 0;
  float scale = 1.0f;
};

struct CatalogAccumulator {
  std::optional<std::uint64_t> sum_num;
  std::optional<std::string> sn;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point last_update;
  std::map<std::string, ChannelInfo> channels;
  std::string source;  // the device's source address, whose share the channels count against
  std::uint64_t message_count = 0;
  // Stored once it reached the channel bound: the rest of that catalog (its SN) is refused
  // until the device goes quiet or starts another.
  bool full = false;
  bool full_for_total = false;  // by what devices without a password may hold in all
};

struct SipServices {
  std::shared_ptr<DeviceRegistry> devices;
  std::shared_ptr<RtpPorts> rtp;               // optional
  std::shared_ptr<SessionRegistry> sessions;   // optional
  std::shared_ptr<ostrivel::sdk::StreamManager> streams;  // optional
  // The host's public address (configured public_ip, else the engine's lookup); optional. Any
  // text that is not a routable address is ignored.
  std::function<boost::asio::awaitable<std::string>()> public_ip;
};

class SipServer : public std::enable_shared_from_this<SipServer> {
 public:
  SipServer(boost::asio::any_io_executor ex, SipServerSettings settings, SipServices services,
            ostrivel::async::CancellationToken cancel);

  // Binds the listener now; start() then serves on it. Without this call, or after it failed,
  // start() binds for itself (and fails as it would have).
  Result<void, MediaError> bind();
  // Closes the listener bind() made and no serving loop has taken (a start that will not serve).
  void close_listener();
  // Runs the listener until the token is cancelled; fails only when it cannot listen.
  boost::asio::awaitable<Result<void, MediaError>> start();
  // The bound port once listening (0 before), for settings with port 0.
  std::uint16_t local_port() const { return local_port_.load(); }

  const SipServerSettings& settings() const { return settings_; }
  const SipServices& services() const { return services_; }

  // Outgoing commands.
  boost::asio::awaitable<Result<InviteResult, MediaError>> send_invite(std::string device_id,
                                                                       std::optional<std::string> channel_id,
                                                                       MediaTransport transport);
  boost::asio::awaitable<Result<void, MediaError>> send_bye(std::string device_id, std::optional<std::string> channel_id);
  boost::asio::awaitable<Result<void, MediaError>> send_message(std::string device_id, std::string body);
  boost::asio::awaitable<Result<void, MediaError>> query_catalog(std::string device_id);
  boost::asio::awaitable<Result<void, MediaError>> send_playback_control(std::string device_id, std::string call_id,
                                                                         PlaybackControl control);

  // Recordings on the device (recording.cpp). The query collects the RecordInfo answers that
  // carry its device and SN until SumNum items arrived or `limit` passed; silence is a timeout
  // error, a failed send a network error.
  boost::asio::awaitable<Result<std::vector<RecordItem>, MediaError>> query_record_info(
      std::string device_id, std::optional<std::string> channel_id, std::optional<std::string> start,
      std::optional<std::string> end, std::chrono::milliseconds limit = std::chrono::seconds(10));
  boost::asio::awaitable<Result<InviteResult, MediaError>> send_recording_invite(RecordingInvite invite);
  // Ends one call of the device: its media session with a BYE, or an INVITE not yet answered.
  boost::asio::awaitable<Result<void, MediaError>> end_call(std::string device_id, std::string call_id);
  // Whether an INVITE of ours under this Call-ID still waits for its answer.
  bool invite_pending(const std::string& call_id) const;

  // Sends a request this server originates to a device: over UDP, or on the device's TCP
  // connection when the server runs TCP. Remembers the Call-ID so that only answers from
  // that peer are acted on.
  boost::asio::awaitable<Result<void, MediaError>> send_request(const Endpoint& target, std::string text,
                                                                std::string call_id, std::string method);
  boost::asio::awaitable<Result<SipMessage, MediaError>> send_request_and_wait(const Endpoint& target, std::string text,
                                                                               std::string call_id, std::string method,
                                                                               std::chrono::milliseconds limit);
  boost::asio::awaitable<Result<void, MediaError>> send_response(const std::string& text, const Endpoint& target,
                                                                 const ReplyPath& path);

  // Handles one parsed message (exposed for the in-process tests).
  boost::asio::awaitable<Result<void, MediaError>> dispatch(SipMessage msg, Endpoint source, ReplyPath path);

  // The address offered to a device for its media: never fails, falls back to lan_ip's text.
  boost::asio::awaitable<std::string> resolve_media_ip(Endpoint device);
  void learn_public_ip_from_via(std::string_view via);
  std::optional<boost::asio::ip::address> learned_public_ip() const;
  static std::uint32_t next_sn();
  // "{device}_{ms}", never the same twice in this process.
  static std::string new_session_id(std::string_view device_id);

 private:
  struct SentRequest {
    Endpoint target;
    std::string method;
    std::chrono::steady_clock::time_point at;
  };
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::optional<SipMessage> response;
  };
  struct InviteRecord {
    std::string device_id;
    std::optional<std::string> channel_id;
    std::string stream_path;
    bool acked = false;
    std::shared_ptr<MediaSink> sink;
  };

  boost::asio::awaitable<Result<void, MediaError>> run_udp();
  boost::asio::awaitable<Result<void, MediaError>> run_tcp();
  // `spoke` marks each complete message (the door no longer counts the connection among those
  // that may give way to a new one at the cap); once it is answered, a connection that keeps no
  // place (keeps_place) is marked idle again: nothing of it is in flight.
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<TcpConnection> conn,
                                                ostrivel::sdk::network::ConnectionGate::FirstMessage spoke = {});
  // Whether the connection keeps its place at a full door: a device's live registration came over
  // it and still points at it, and the device proved itself with the password or has media in use.
  bool keeps_place(TcpConnection& conn);
  // Answers 400 to the request whose header block `head` announces a length that cannot be read,
  // and waits (briefly) for the answer to leave before the connection is closed.
  boost::asio::awaitable<void> refuse_framing(std::string_view head, std::shared_ptr<TcpConnection> conn);

  boost::asio::awaitable<Result<void, MediaError>> handle_register(const SipMessage& m, const Endpoint& src, const ReplyPath& p);
  boost::asio::awaitable<Result<void, MediaError>> handle_message(const SipMessage& m, const Endpoint& src, const ReplyPath& p);
  boost::asio::awaitable<Result<void, MediaError>> handle_invite(const SipMessage& m, const Endpoint& src, const ReplyPath& p);
  boost::asio::awaitable<Result<void, MediaError>> handle_bye(const SipMessage& m, const Endpoint& src, const ReplyPath& p);
  boost::asio::awaitable<Result<void, MediaError>> handle_response(const SipMessage& m, const Endpoint& src);
  boost::asio::awaitable<void> answer_register_challenge(const SipMessage& m, const Endpoint& src);
  boost::asio::awaitable<Result<void, MediaError>> invite_ok(const SipMessage& m, const Endpoint& src);
  boost::asio::awaitable<Result<void, MediaError>> reply(const SipMessage& req, std::uint16_t code, std::string_view reason,
                                                         bool tag, const Endpoint& src, const ReplyPath& p,
                                                         std::string_view extra = {});
  bool post_register_allowed(const std::string& device_id);
  // Without a password: whether a REGISTER for an id the registry does not hold may make its
  // device; refused ones are answered 503 and logged once, then counted.
  bool new_device_allowed(const std::string& device_id, const Endpoint& src);
  void spawn_post_registration(std::string device_id, Endpoint source);
  // Takes a place for the media session `media_id` of an INVITE from the device, within the
  // per-device and per-address bounds; nothing when it fits, else the bound it is past (or that
  // the Call-ID is another device's call).
  std::optional<std::string_view> take_device_call(const std::string& media_id, const std::string& device_id,
                                                   const Endpoint& src);
  void drop_device_call(const std::string& media_id);
  // Media sessions the devices' own INVITEs may hold in all: half the configured range.
  std::size_t device_call_share() const {
    const std::size_t range = settings_.rtp_port_max >= settings_.rtp_port_min
                                  ? std::size_t{settings_.rtp_port_max} - settings_.rtp_port_min + 1
                                  : 0;
    return std::max<std::size_t>(range / 2, 1);
  }
  boost::asio::awaitable<void> send_device_query(const std::string& device_id, std::string_view cmd_type, std::uint32_t cseq);

  // MANSCDP bodies (message_handler.cpp).
  boost::asio::awaitable<Result<void, MediaError>> manscdp_dispatch(const std::string& device_id, const std::string& body,
                                                                    const Endpoint& src);
  Result<void, MediaError> handle_catalog(const std::string& device_id, const std::string& body, const Endpoint& src);
  // The channels a catalog of the device from `source` may hold now, `wanted` at most: without a
  // password, within what the devices may hold in all and the source's share of it.
  // `by_total`: the total in all is what bounds it.
  std::uint64_t catalog_room(const std::string& device_id, const std::string& source, std::uint64_t wanted,
                             std::size_t gathered_here, bool* by_total);
  // The accumulator's channels leave the count of what is being gathered (under mu_).
  void forget_gathered(const CatalogAccumulator& acc);
  // A device whose media the server is receiving or asking for keeps its place.
  bool device_busy(const std::string& device_id);

  std::optional<SentRequest> sent_request(const std::string& call_id);
  // Ends a session's stream and its record once a BYE went either way.
  boost::asio::awaitable<void> end_session(const std::shared_ptr<SessionRegistry>& store, const MediaSession& s,
                                           std::string_view after);
  void remember_request(const std::string& call_id, const Endpoint& target, std::string method);
  struct RecordQuery;
  void deliver_record_info(const std::string& device_id, const std::string& body);
  boost::asio::awaitable<void> invite_refused(std::string call_id, std::uint16_t code);

  boost::asio::any_io_executor ex_;
  SipServerSettings settings_;
  SipServices services_;
  ostrivel::async::CancellationToken cancel_;
  std::atomic<std::uint16_t> local_port_{0};
  NonceStore nonces_;
  NewDeviceLimiter new_devices_;
  std::mutex refusals_mu_;
  ostrivel::RepeatLog refusals_;  // REGISTERs refused for the bounds, under refusals_mu_
  // The lines each new device id causes (its registration, the requests that follow it): once per
  // source address and kind, then counted, however many ids an address names.
  ostrivel::RepeatLog::Keyed device_lines_{1024, std::chrono::seconds(60)};
  std::shared_ptr<SessionRegistry> local_sessions_ = std::make_shared<MemorySessionRegistry>();

  // The listener bind() made, taken by the serving loop.
  std::shared_ptr<boost::asio::ip::udp::socket> bound_udp_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> bound_tcp_;
  // Open SIP-over-TCP connections, against the listener's bound.
  std::shared_ptr<ostrivel::sdk::network::ConnectionGate> tcp_gate_;
  ostrivel::sdk::network::LogLimiter quiet_log_;    // connections closed for their silence
  ostrivel::sdk::network::LogLimiter framing_log_;  // and for a length that cannot be read
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<boost::asio::ip::udp::socket> udp_;
  std::map<Endpoint, std::weak_ptr<TcpConnection>> tcp_by_peer_;
  std::map<std::string, SentRequest> sent_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::map<std::string, std::chrono::steady_clock::time_point> post_register_debounce_;
  std::map<std::string, CatalogAccumulator> catalogs_;
  // Channels the catalogs being gathered hold, in all and by source (under mu_).
  std::size_t gathering_ = 0;
  std::map<std::string, std::size_t> gathering_by_source_;
  std::map<std::string, std::uint8_t> digest_retry_counts_;
  std::map<std::string, std::uint8_t> digest_stale_retry_counts_;
  std::map<std::string, InviteRecord> invites_;
  // Media sessions made by INVITEs from devices, by their RTP session id; an entry whose port the
  // media side has released (silence) is dropped when the bounds are next counted.
  struct DeviceCall {
    std::string device_id;
    boost::asio::ip::address source;
  };
  std::map<std::string, DeviceCall> device_calls_;
  std::optional<boost::asio::ip::address> learned_public_ip_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<RecordQuery>> record_queries_;  // (device, SN)
};

bool is_routable_ip(const boost::asio::ip::address& a);

}  // namespace plugin_gb28181::sip
