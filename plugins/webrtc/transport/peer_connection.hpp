#pragma once
// The peer connection as the plugin's session and media code see it. The ICE, DTLS, SRTP and SCTP
// libraries stay behind this interface, so the HTTP shell and the media paths can be driven by a
// fake in tests and never include a transport library header.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "rtp/packet.hpp"
#include "rtp/packetizer.hpp"
#include "webrtc/error.hpp"

namespace plugin_webrtc::transport {

using ostrivel::Err;
using ostrivel::Result;

// Connection states, after the W3C RTCPeerConnectionState values.
enum class PeerState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(PeerState s);
// Failed and Closed are final: the session owning the connection is over.
inline bool is_final(PeerState s) { return s == PeerState::Failed || s == PeerState::Closed; }

// One entry of a statistics report: a W3C statistics type ("inbound-rtp", "outbound-rtp",
// "remote-inbound-rtp", ...) and its values by W3C name ("packetsSent", "roundTripTime", ...).
struct StatsEntry {
  std::string type;
  nlohmann::json values = nlohmann::json::object();
};
using StatsReport = std::vector<StatsEntry>;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// What the offer handling asks of a new connection.
struct PeerConfig {
  std::vector<IceServer> ice_servers;
  std::string public_ip;  // announced as the external address when not empty
};

struct DataChannelOptions {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time_ms;
  std::optional<std::uint16_t> negotiated_id;
};

class DataChannel {
 public:
  enum class EventKind : std::uint8_t { Open, Message, Closed };
  struct Event {
    EventKind kind = EventKind::Open;
    std::string data;  // the message bytes, text and binary alike
  };
  virtual ~DataChannel() = default;
  virtual std::string_view label() const = 0;
  // The SCTP stream id, known once the transport has assigned it.
  virtual std::optional<std::uint16_t> id() const = 0;
  virtual Result<void, WebRtcError> send(std::string_view bytes, bool binary) = 0;
  // Events are delivered on the event loop the connection was created for, in arrival order.
  virtual void on_event(std::function<void(const Event&)> cb) = 0;
  virtual void close() = 0;
};

enum class MediaKind : std::uint8_t { Audio, Video };
std::string_view to_string(MediaKind k);

// One codec as the answer carries it.
struct MediaCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // "H264", "opus", "PCMU"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0: not written
  std::string fmtp;            // empty: no a=fmtp line
  std::vector<std::string> feedback;
};

// What the answer accepts: at most one audio and one video section, each with one codec, and
// whether we send on them (playback) or receive (ingest). A kind without a codec is rejected.
struct MediaPlan {
  std::optional<MediaCodec> audio;
  std::optional<MediaCodec> video;
  bool send = false;
};

// A media section as negotiated, once the answer is made.
struct NegotiatedMedia {
  MediaKind kind = MediaKind::Video;
  std::string mid;
  MediaCodec codec;
  bool send = false;
  std::uint32_t local_ssrc = 0;
  std::optional<std::uint32_t> remote_ssrc;  // learnt from the first packet received
  // What the remote's section names as its own (a=ssrc and its groups); empty when it names none.
  std::vector<std::uint32_t> remote_ssrcs;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Media the next accept_offer answers with; without a plan only data channels are answered.
  virtual void set_media(MediaPlan plan) { (void)plan; }
  virtual std::vector<NegotiatedMedia> media() const { return {}; }
  // One RTP packet on the section of that kind: our header (SSRC, next sequence number), the
  // payload prefix (at most 4 bytes) and body, SRTP-protected. The body is held, not copied, for
  // retransmissions: pass the buffer the stream's viewers share. Fails while DTLS is not done or
  // after close.
  virtual Result<void, WebRtcError> send_rtp(MediaKind kind, bool marker, std::uint32_t timestamp,
                                             std::span<const std::uint8_t> prefix,
                                             const ostrivel::codec::Bytes& body) {
    (void)kind, (void)marker, (void)timestamp, (void)prefix, (void)body;
    return Err{WebRtcError::internal("no media on this connection")};
  }
  // The packets of one frame, in order, as send_rtp sends each; a transport may hand them to
  // the network together. Stops at the first that fails.
  virtual Result<void, WebRtcError> send_rtp_frame(MediaKind kind, std::uint32_t timestamp,
                                                   const ostrivel::rtp::RtpPayloads& payloads) {
    for (const auto& p : payloads)
      if (auto r = send_rtp(kind, p.marker, timestamp, {p.prefix.data(), p.prefix_len}, p.body); !r) return r;
    return {};
  }
  // Received RTP, SRTP-unprotected, by the section its payload type belongs to. Called on the
  // connection's event loop.
  virtual void on_rtp(std::function<void(MediaKind, const ostrivel::rtp::RtpPacket&)> cb) { (void)cb; }
  // A PLI or FIR from the remote for what we send.
  virtual void on_keyframe_request(std::function<void()> cb) { (void)cb; }
  // FIR followed by PLI for the video we receive.
  virtual Result<void, WebRtcError> request_keyframe() { return Err{WebRtcError::internal("no media on this connection")}; }

  // Applies the remote offer and produces the local answer (ICE credentials, candidates gathered so
  // far, fingerprint). The answer is the transport's own text; the callers rewrite it.
  virtual boost::asio::awaitable<Result<std::string, WebRtcError>> accept_offer(std::string offer_sdp) = 0;
  // One trickled candidate in candidate-attribute form ("candidate:..." with or without "a=").
  // A text that is not a candidate is an Ice error naming the parse failure.
  virtual Result<void, WebRtcError> add_remote_candidate(std::string_view candidate) = 0;
  // Local close: transport threads stop and ports are released; idempotent.
  virtual void close() = 0;

  virtual PeerState state() const = 0;
  // Called on the connection's event loop for every change, the final ones included. A peer with
  // media from which nothing arrives for the transport's bounded time is Disconnected, then
  // Failed unless it is heard from again within the next bound; one with data channels alone
  // ends in Failed once it stops answering consent checks.
  virtual void on_state_change(std::function<void(PeerState)> cb) = 0;

  // Statistics from the transport's own counters; may take a while and is bounded by the caller.
  virtual boost::asio::awaitable<Result<StatsReport, WebRtcError>> stats() = 0;

  virtual Result<std::shared_ptr<DataChannel>, WebRtcError> create_data_channel(const DataChannelOptions& options) = 0;
  // Channels opened by the remote side (DCEP open), announced on the connection's event loop.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) = 0;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual Result<std::shared_ptr<PeerConnection>, WebRtcError> create(const PeerConfig& config) = 0;
};

}  // namespace plugin_webrtc::transport
