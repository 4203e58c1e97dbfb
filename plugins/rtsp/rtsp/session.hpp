#pragma once
// The server side of one RTSP connection: requests, SETUP, the playback egress and the
// recording ingest.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "rtp/depacketizer.hpp"
#include "rtp/packetizer.hpp"
#include "rtp/sdp.hpp"
#include "rtsp/codec_utils.hpp"
#include "rtsp/message.hpp"
#include "rtsp/packet_cache.hpp"
#include "rtsp/plugin.hpp"
#include "rtsp/session_clock.hpp"
#include "rtsp/udp_pairs.hpp"
#include "base/log_repeats.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_rtsp {

class RtpIngest;

enum class SessionState : uint8_t { Init = 0, Described = 1, Ready = 2, Playing = 3, Recording = 4 };

struct TrackTransport {
  bool tcp = true;
  uint8_t rtp_channel = 0;
  uint8_t rtcp_channel = 1;
  uint16_t client_rtp_port = 0;
  uint16_t client_rtcp_port = 0;
  uint16_t server_rtp_port = 0;
  uint16_t server_rtcp_port = 0;
};

// One track as DESCRIBE offered it or ANNOUNCE declared it.
struct TrackInfo {
  bool video = true;
  ostrivel::rtp::TrackCodec codec;
  std::string control;  // "trackID=0", or the announced control
  uint8_t payload_type = 96;
  uint32_t clock_rate = 90000;
  uint16_t channels = 0;
  std::string fmtp;
};

struct SetupTrack {
  TrackInfo info;
  uint32_t ssrc = 0;
  TrackTransport transport;
  std::string uri;  // as SETUP named it: RTP-Info names the track by it
  // RTP time of the stream's time 0 on this track. Both tracks count from the same stream time,
  // so a player that places each track by RTP-Info keeps their offset (audio that starts before
  // the video plays before it).
  uint32_t rtp_base = 0;
};

// The RTP time of stream time 0 for a track with this SSRC: never 0 (players take 0 for
// "not given" and count from the first packet instead).
inline uint32_t rtp_time_base(uint32_t ssrc) { return (ssrc * 2654435761u) | 1u; }

// The server's port pair of one UDP track: RTP on the even port, RTCP on the next one. Both
// are closed, and the pair counted off its client address, when the session ends or the track
// is set up over TCP instead; a later UDP SETUP of the track keeps the pair.
struct UdpTrackSocket {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;  // RTP
  std::shared_ptr<boost::asio::ip::udp::socket> rtcp;
  boost::asio::ip::udp::endpoint client;  // the player's RTP port
  uint16_t server_port = 0;               // the RTP port of the pair
  std::shared_ptr<UdpPairBudget::Lease> lease;
};

// The receiver reports a UDP player sent on one track's RTCP port.
struct ReceiverReports {
  uint64_t count = 0;  // RTCP compounds from the player that carried a report
};

struct RtspSessionState {
  std::optional<UdpTrackSocket> video_udp;
  std::optional<UdpTrackSocket> audio_udp;
  std::optional<std::string> stream_path;
  std::vector<TrackInfo> described;  // what DESCRIBE or ANNOUNCE set out
  bool announced = false;
  std::optional<SetupTrack> video_track;
  std::optional<SetupTrack> audio_track;
  double scale = 1.0;
  double speed = 1.0;
  SessionState state = SessionState::Init;
};

// The kernel's send buffer of a connection that carries a player's media: about two seconds of
// its stream, within a floor and a ceiling, so that a player that reads slowly holds that much of
// the host's TCP memory, not the megabytes the kernel would grow it to. What does not fit waits
// in the subscription, which drops to the next key frame for a slow player. The floor keeps a key
// frame of a usual stream in one write.
inline constexpr std::size_t kPlayerSendBufferFloor = 256 * 1024;
inline constexpr std::size_t kPlayerSendBufferCeiling = 512 * 1024;
inline constexpr std::chrono::seconds kPlayerSendBufferSpan{2};
std::size_t player_send_buffer(std::uint64_t stream_bits_per_second);

// A session whose tracks all travel on its connection is carried by it: while it waits, set up or
// paused, its client may send nothing (GStreamer's rtspsrc prerolled in PAUSED does not), so it is
// held while the connection answers the kernel's keep-alive probes, up to this long after its
// client's last request; at a full cap it gives way as a session that does not play.
inline constexpr std::chrono::minutes kInterleavedHold{10};

// An interleaved player counts as playing at a full cap while what was ready for it is taken
// within this long: a player whose media waits longer than this takes less than its stream.
inline constexpr std::chrono::seconds kTakingWindow{5};

// A session's playback starts at most this often (each start sends from the last key frame).
inline constexpr std::chrono::seconds kPlayRestartPace{1};

// The description DESCRIBE answers for a published stream: what the stream really carries
// (H.264, H.265; AAC, G.711). Tracks the server cannot send are left out.
ostrivel::rtp::SessionDescription build_server_sdp(const std::string& stream_path, const std::string& uri,
                                                   ostrivel::sdk::PublisherHandle& publisher,
                                                   std::vector<TrackInfo>& tracks);

// Whether a stream's description can be written whole: the video track (when there is one) has
// its parameter sets and the audio track (when there is one) its configuration. A stream that has
// sent `kSettledFrames` video frames without them is taken as it is: an FLV source sends its
// sequence headers before any frame and a transport stream its first audio within a few video
// frames, so what has not come by then is not coming.
inline constexpr std::uint64_t kSettledFrames = 8;
bool tracks_settled(ostrivel::sdk::PublisherHandle& publisher);

// How long a DESCRIBE waits, at most, for a starting stream's tracks to settle.
inline constexpr std::chrono::milliseconds kDescribeSettleWait{3000};

// The tracks of an announced description that the ingest can take in.
std::vector<TrackInfo> announced_tracks(const ostrivel::rtp::SessionDescription& sdp);

// Picks the track a SETUP URI names: an offered control that ends the URI, else the
// "trackID=0|track0|streamid=0" (video) and "...=1" (audio) forms.
std::optional<TrackInfo> track_for_uri(const std::vector<TrackInfo>& tracks, const std::string& uri);

// What the Transport header asked for.
struct TransportRequest {
  bool tcp = false;
  bool udp = false;
  TrackTransport t;
};
std::optional<TransportRequest> parse_transport(const std::string& value, bool video);

// The RTP port of the next UDP port pair of the range, from a cursor that the sessions share
// (0 until first used): it moves by pairs and an odd lower bound is rounded up, so RTP is on an
// even port and RTCP on the port after it. Nothing when the range has no room for a pair.
std::optional<uint16_t> next_udp_port_pair(std::atomic<uint16_t>& cursor, uint16_t udp_port_min,
                                           uint16_t udp_port_max);

// The lines a client can cause on every connection it opens (a request that cannot be read, a
// length that cannot be): once per client address and kind, then counted.
ostrivel::RepeatLog::Keyed& client_lines();

class RtspSession : public std::enable_shared_from_this<RtspSession> {
 public:
  RtspSession(boost::asio::ip::tcp::socket socket, RtspServerConfig config,
              std::shared_ptr<ostrivel::sdk::StreamManager> manager, uint64_t number,
              std::shared_ptr<PacketCaches> caches = nullptr, std::shared_ptr<UdpPairBudget> pairs = nullptr);
  ~RtspSession();

  // Serves the connection to its end (peer close, TEARDOWN, idle time-out, error).
  boost::asio::awaitable<Result<void, RtspError>> run();
  // How the door's place of this connection is marked (its connection gate's `FirstMessage`):
  // `spoke` while a request is in hand or the session plays or records, `idle` while it waits
  // with nothing in flight (its first requests, a session set up or paused: at the cap it may give
  // way to a new connection), and `busy_for` while an interleaved player takes its media, renewed
  // as its writes complete, so that a player that stops taking it may give way as an idle one.
  void on_first_request(std::function<void()> spoke, std::function<void()> idle,
                        std::function<void(std::chrono::steady_clock::duration)> busy_for = {}) {
    first_request_ = std::move(spoke);
    idle_ = std::move(idle);
    busy_for_ = std::move(busy_for);
    quiet_ = true;
  }
  const std::string& session_id() const { return session_id_; }

 private:
  boost::asio::awaitable<Result<bool, RtspError>> handle(const RtspServerRequest& req);
  boost::asio::awaitable<Result<void, RtspError>> write_reply(const RtspServerResponse& r);
  RtspServerResponse session_reply(const RtspServerRequest& req);
  RtspServerResponse handle_describe(const RtspServerRequest& req);
  // Waits, within `kDescribeSettleWait`, until the stream's tracks are settled or it is gone.
  boost::asio::awaitable<void> await_settled_tracks(const std::string& path);
  RtspServerResponse handle_announce(const RtspServerRequest& req);
  RtspServerResponse handle_setup(const RtspServerRequest& req);
  std::optional<RtspServerResponse> auth_check(const RtspServerRequest& req, const std::string& path,
                                               const std::optional<std::string>& query, bool publish);
  boost::asio::awaitable<Result<void, RtspError>> stream_rtp();
  // The parameter sets of a key frame: those of the configuration it was stored under, else the
  // stream's current sequence header.
  StreamParameterSets key_frame_sets(const ostrivel::codec::AVFrame& frame, ostrivel::codec::VideoCodec codec,
                                     const std::string& path);
  // The publisher's tracks from the description, declared before RECORD is answered.
  Result<void, RtspError> prepare_ingest(RtpIngest& ingest);
  boost::asio::awaitable<Result<void, RtspError>> receive_rtp(ostrivel::sdk::SharedPublisherHandle pub,
                                                              RtpIngest& ingest);
  boost::asio::awaitable<void> play_control();
  // Reads the player's RTCP on a UDP track's RTCP port until it is cancelled (the playback ends,
  // or a request comes).
  boost::asio::awaitable<void> read_rtcp(const std::optional<UdpTrackSocket>& udp, const SetupTrack* track,
                                         ReceiverReports& reports);
  boost::asio::awaitable<void> watchdog();
  // Until the connection has bytes to read, reading the UDP tracks' RTCP meanwhile.
  boost::asio::awaitable<void> await_request();
  // Whether the connection is past its time: the first request, or the session time-out after
  // the client's last sign of life.
  bool timed_out(std::chrono::steady_clock::time_point now);
  // When the connection's time runs out, as things stand.
  std::chrono::steady_clock::time_point ends_at() const;
  // Whether every track set up travels on this connection (none over UDP).
  bool interleaved_only() const;
  void touch();
  // A request that names a session other than this connection's (RFC 2326: 454): it is answered
  // so, and keeps nothing alive.
  bool names_other_session(const RtspServerRequest& req) const;
  RtspServerResponse session_not_found(const RtspServerRequest& req) const;
  // Skips one interleaved frame ("$", channel, length, packet) at the front of the input: a
  // player's RTCP, which keeps its session alive. False when the connection ended.
  boost::asio::awaitable<bool> skip_interleaved();
  // The place's marks (no-ops without a door).
  void mark_busy() const;
  void mark_idle() const;
  void mark_busy_for(std::chrono::steady_clock::duration d) const;
  // The kernel's send queue of a connection that carries a player's media.
  void bound_send_buffer();
  // The line of a playback or recording that ended with an error.
  void end_line(fmt::format_string<std::string> text, const RtspError& e) const;

  boost::asio::ip::tcp::socket socket_;
  RtspServerConfig config_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  uint64_t number_;
  std::function<void()> first_request_;
  std::function<void()> idle_;
  std::function<void(std::chrono::steady_clock::duration)> busy_for_;
  bool quiet_ = false;
  std::shared_ptr<PacketCaches> caches_;
  std::shared_ptr<UdpPairBudget> pairs_;
  // The warnings a client can cause request after request: once each, then counted.
  ostrivel::RepeatLog repeats_;
  std::string session_id_;
  std::string session_header_;
  uint32_t video_ssrc_;
  uint32_t audio_ssrc_;
  boost::asio::ip::address client_ip_;
  bool publish_signed_ = false;  // the last publish check asked for a signature and it held
  boost::asio::ip::address media_ip_;
  InBuf in_;
  // What a request being read holds of the budget in all (at the total, the connection of the
  // address holding the most is closed), and the recording whose pictures in assembly do.
  ostrivel::sdk::network::AssemblyBudget::Hold request_budget_;
  RtpIngest* recording_ = nullptr;
  RtspSessionState state_;
  // What the player has been sent, for the whole session: each track's sequence numbers and the
  // media clock go on from one PLAY to the next and across a change of publisher.
  ostrivel::rtp::RtpSender video_sender_;
  ostrivel::rtp::RtpSender audio_sender_;
  SessionClock clock_;
  // The receiver reports of the session's UDP player, playing or not.
  ReceiverReports video_reports_;
  ReceiverReports audio_reports_;

  // Idle limit: the connection is closed when it passes. Until the first whole request it is
  // the first-request deadline; then the session time-out after the last sign of the client
  // (a request, interleaved RTCP, RTP it records, RTCP on a UDP track's port).
  std::chrono::steady_clock::time_point deadline_;
  // A TCP player is alive while its connection takes the media: the egress refreshes the
  // deadline with every write that completes, and nothing counts against it while the stream
  // has nothing to send.
  bool tcp_play_ = false;
  bool egress_waiting_ = false;
  // Playback: the egress and the request reader take turns on the connection; a reply made
  // while the egress writes waits here for it.
  std::string pending_out_;
  std::chrono::steady_clock::time_point last_play_start_{};
  bool egress_writing_ = false;
  bool control_writing_ = false;
  // A request has ended the playback (PAUSE, TEARDOWN): the egress sends no more media.
  bool playback_ending_ = false;
  bool end_after_play_ = false;
};

}  // namespace plugin_rtsp
