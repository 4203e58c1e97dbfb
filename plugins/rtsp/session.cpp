#include "rtsp/session.hpp"

#include "rtsp/ingest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtsp {
namespace {

using ostrivel::base::parse_decimal;

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_rtsp::session"};
const ostrivel::Logger setup_log{"plugin_rtsp::session::setup"};

uint32_t random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

// A session id nobody can guess from another: a request naming it renews the session and
// TEARDOWN ends it, so it must not follow from the connection's place among the others.
std::string random_session_id() {
  uint64_t v = 0;
  auto* out = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(out + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source: the library's own non-deterministic one.
      std::random_device rd;
      v = (uint64_t{rd()} << 32) | rd();
      break;
    }
  }
  return fmt::format("{:016x}", v);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t p = s.find(sep, pos);
    out.push_back(s.substr(pos, p == std::string_view::npos ? std::string_view::npos : p - pos));
    if (p == std::string_view::npos) break;
    pos = p + 1;
  }
  return out;
}

// The process-wide cursor of UDP server ports.
std::atomic<uint16_t> g_port_cursor{0};

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// A listener on one address binds its media there too. A wildcard listener binds the media on
// the address this client reached, rather than on every interface: the RTP then comes from the
// address the player sent its requests to (players and firewalls that match the media's
// source against the server they talk to accept it), and the ports are not opened on
// interfaces through which the client never came.
asio::ip::address media_bind_address(const asio::ip::tcp::socket& connection, const asio::ip::tcp::endpoint& listen) {
  if (!listen.address().is_unspecified()) return unmapped(listen.address());
  boost::system::error_code ec;
  const auto local = connection.local_endpoint(ec);
  return unmapped(ec ? listen.address() : local.address());
}

bool uri_names(const std::string& uri, int index) {
  const std::string i = std::to_string(index);
  return uri.find("trackID=" + i) != std::string::npos || uri.find("track" + i) != std::string::npos ||
         uri.find("streamid=" + i) != std::string::npos;
}

}  // namespace

std::optional<uint16_t> next_udp_port_pair(std::atomic<uint16_t>& cursor, uint16_t udp_port_min,
                                           uint16_t udp_port_max) {
  const uint32_t lo = (uint32_t{udp_port_min} + 1) & ~uint32_t{1};
  if (lo > 65534) return std::nullopt;
  const auto first = static_cast<uint16_t>(lo);
  uint16_t zero = 0;
  cursor.compare_exchange_strong(zero, first);
  uint16_t c = cursor.load();
  for (;;) {
    const uint32_t n = uint32_t{c} + 2;
    const uint16_t next = n >= udp_port_max ? first : static_cast<uint16_t>(n);
    if (cursor.compare_exchange_weak(c, next)) break;
  }
  // A range too narrow for a pair tries its first pair every time.
  return (c >= first && c < udp_port_max && c % 2 == 0) ? c : first;
}

std::optional<TrackInfo> track_for_uri(const std::vector<TrackInfo>& tracks, const std::string& uri) {
  // The longest offered control that ends the URI, so "trackID=1" never matches "trackID=10".
  const TrackInfo* best = nullptr;
  for (const auto& t : tracks) {
    if (t.control.empty() || uri.size() < t.control.size()) continue;
    if (uri.compare(uri.size() - t.control.size(), t.control.size(), t.control) != 0) continue;
    if (!best || t.control.size() > best->control.size()) best = &t;
  }
  if (best) return *best;
  const bool video = uri_names(uri, 0);
  const bool audio = !video && uri_names(uri, 1);
  for (const auto& t : tracks) {
    if ((video && t.video) || (audio && !t.video)) return t;
  }
  return std::nullopt;
}

namespace {

bool offers_tcp(std::string_view choice) {
  return choice.find("RTP/AVP/TCP") != std::string_view::npos || choice.find("interleaved=") != std::string_view::npos;
}

// One transport choice of the list (no comma in it).
std::optional<TransportRequest> parse_transport_choice(std::string_view value, bool video) {
  TransportRequest r;
  if (offers_tcp(value)) {
    r.tcp = true;
    r.t.tcp = true;
    r.t.rtp_channel = video ? 0 : 2;
    r.t.rtcp_channel = video ? 1 : 3;
    for (auto piece : split(value, ';')) {
      piece = ostrivel::base::trim(piece, " \t");
      if (piece.rfind("interleaved=", 0) != 0) continue;
      auto parts = split(piece.substr(12), '-');
      if (parts.size() >= 2) {
        if (auto a = parse_decimal(parts[0], 255)) r.t.rtp_channel = static_cast<uint8_t>(*a);
        if (auto b = parse_decimal(parts[1], 255)) r.t.rtcp_channel = static_cast<uint8_t>(*b);
      }
      break;
    }
    return r;
  }
  if (value.find("RTP/AVP") == std::string_view::npos) return std::nullopt;
  r.udp = true;
  r.t.tcp = false;
  // UDP needs the player's RTP and RTCP ports, both real unicast ports: without them there is no
  // one to send to, and the pair would be answered with ports nobody listens on.
  bool ports = false;
  for (auto piece : split(value, ';')) {
    piece = ostrivel::base::trim(piece, " \t");
    if (piece == "multicast") return std::nullopt;
    if (piece.rfind("client_port=", 0) != 0) continue;
    auto parts = split(piece.substr(12), '-');
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    const auto rtp = parse_decimal(parts[0], 65534);
    std::optional<std::uint64_t> rtcp;
    if (parts.size() == 2) rtcp = parse_decimal(parts[1], 65535);
    else if (rtp) rtcp = *rtp + 1;
    if (!rtp || !rtcp || *rtp == 0 || *rtcp == 0) return std::nullopt;
    r.t.client_rtp_port = static_cast<uint16_t>(*rtp);
    r.t.client_rtcp_port = static_cast<uint16_t>(*rtcp);
    ports = true;
  }
  if (!ports) return std::nullopt;
  return r;
}

}  // namespace

// The client lists the transports it takes, separated by commas, most preferred first: interleaved
// TCP wherever it is offered (it needs no ports), else the first UDP choice that names a valid pair.
std::optional<TransportRequest> parse_transport(const std::string& value, bool video) {
  const auto choices = split(value, ',');
  for (const auto choice : choices)
    if (offers_tcp(choice)) return parse_transport_choice(choice, video);
  for (const auto choice : choices)
    if (auto r = parse_transport_choice(choice, video)) return r;
  return std::nullopt;
}

RtspSession::RtspSession(asio::ip::tcp::socket socket, RtspServerConfig config,
                         std::shared_ptr<ostrivel::sdk::StreamManager> manager, uint64_t number,
                         std::shared_ptr<PacketCaches> caches, std::shared_ptr<UdpPairBudget> pairs)
    : socket_(std::move(socket)),
      config_(config),
      manager_(std::move(manager)),
      number_(number),
      caches_(caches ? std::move(caches) : std::make_shared<PacketCaches>()),
      pairs_(pairs ? std::move(pairs) : UdpPairBudget::create(config.udp_pairs_per_address)) {
  session_id_ = random_session_id();
  session_header_ = fmt::format("{};timeout={}", session_id_, config_.session_timeout_secs);
  video_ssrc_ = random_u32();
  audio_ssrc_ = random_u32();
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) client_ip_ = unmapped(peer.address());
  media_ip_ = media_bind_address(socket_, config_.listen_addr);
  deadline_ = std::chrono::steady_clock::now() + config_.first_request_timeout;
}

RtspSession::~RtspSession() = default;

void RtspSession::touch() {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(config_.session_timeout_secs);
}

bool RtspSession::interleaved_only() const {
  if (!state_.video_track && !state_.audio_track) return false;
  if (state_.video_udp || state_.audio_udp) return false;
  return (!state_.video_track || state_.video_track->transport.tcp) &&
         (!state_.audio_track || state_.audio_track->transport.tcp);
}

std::chrono::steady_clock::time_point RtspSession::ends_at() const {
  if (state_.state == SessionState::Ready && interleaved_only())
    return deadline_ - std::chrono::seconds(config_.session_timeout_secs) + kInterleavedHold;
  return deadline_;
}

bool RtspSession::timed_out(std::chrono::steady_clock::time_point now) {
  // The stream has nothing to send: a TCP player's silence is not its fault.
  if (tcp_play_ && egress_waiting_) touch();
  if (now < ends_at()) return false;
  if (ends_at() != deadline_ && client_lines().first(client_ip_.to_string(), "interleaved hold"))
    log.info("RTSP session {} set up over TCP sent no request for {} s, closing", number_,
             std::chrono::duration_cast<std::chrono::seconds>(kInterleavedHold).count());
  return true;
}

bool RtspSession::names_other_session(const RtspServerRequest& req) const {
  const auto named = req.header("Session");
  if (!named) return false;
  std::string_view id = *named;
  id = ostrivel::base::trim(id.substr(0, id.find(';')), " \t");
  return id != session_id_;
}

RtspServerResponse RtspSession::session_not_found(const RtspServerRequest& req) const {
  auto r = RtspServerResponse::make(454, "Session Not Found");
  r.with_cseq(req.cseq().value_or(0));
  return r;
}

asio::awaitable<bool> RtspSession::skip_interleaved() {
  auto ok = co_await fill_exact(socket_, in_, 4);
  if (!ok || !*ok) co_return false;
  const std::size_t len = (std::size_t{in_.data()[2]} << 8) | in_.data()[3];
  auto body = co_await fill_exact(socket_, in_, 4 + len);
  if (!body || !*body) co_return false;
  in_.consume(4 + len);
  // The player's receiver reports keep its session alive; before anything is set up they are
  // no sign of a session, and the first request's deadline stands.
  if (state_.video_track || state_.audio_track) touch();
  co_return true;
}

void RtspSession::mark_busy() const {
  if (first_request_) first_request_();
}

void RtspSession::mark_idle() const {
  if (idle_) idle_();
}

void RtspSession::mark_busy_for(std::chrono::steady_clock::duration d) const {
  if (busy_for_) busy_for_(d);
  else mark_busy();
}

std::size_t player_send_buffer(std::uint64_t stream_bits_per_second) {
  const std::uint64_t span = stream_bits_per_second / 8 * static_cast<std::uint64_t>(kPlayerSendBufferSpan.count());
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(span, kPlayerSendBufferFloor, kPlayerSendBufferCeiling));
}

asio::awaitable<void> RtspSession::watchdog() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (timed_out(now)) {
      log.debug("RTSP session {} timed out", number_);
      co_return;
    }
    // One wake-up per time-out while the client keeps it moving, however many connections.
    // Every later deadline (a touch) lies one session time-out ahead of its moment, so a wait no
    // longer than that never sleeps past one.
    t.expires_at(std::clamp<std::chrono::steady_clock::time_point>(
        ends_at(), now + std::chrono::milliseconds(10), now + std::chrono::seconds(config_.session_timeout_secs)));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> RtspSession::await_request() {
  using namespace asio::experimental::awaitable_operators;
  auto readable = [this]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  };
  const SetupTrack* video = state_.video_track && !state_.video_track->transport.tcp ? &*state_.video_track : nullptr;
  const SetupTrack* audio = state_.audio_track && !state_.audio_track->transport.tcp ? &*state_.audio_track : nullptr;
  if ((!video || !state_.video_udp) && (!audio || !state_.audio_udp)) {
    co_await readable();
    co_return;
  }
  // A UDP player set up or paused keeps its session with its receiver reports as a playing one
  // does (RFC 2326, 12.37): they are read while it sends no request.
  co_await (readable() || read_rtcp(state_.video_udp, video, video_reports_) ||
            read_rtcp(state_.audio_udp, audio, audio_reports_));
}

asio::awaitable<Result<void, RtspError>> RtspSession::write_reply(const RtspServerResponse& r) {
  const std::string bytes = r.to_bytes();
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{RtspError::io(ec)};
  co_return Result<void, RtspError>{};
}

asio::awaitable<Result<void, RtspError>> RtspSession::run() {
  using namespace asio::experimental::awaitable_operators;
  {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  auto self = shared_from_this();
  request_budget_ = ostrivel::sdk::network::AssemblyBudget::in_assembly()->hold(client_ip_.to_string(), "RTSP request");
  request_budget_.on_give_way([weak = weak_from_this(), ex = socket_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->socket_.close(ec);
      }
    });
  });
  auto loop = [self]() -> asio::awaitable<Result<void, RtspError>> {
    for (;;) {
      if (self->in_.size() == 0) {
        // Between requests a connection holds no buffer: whatever a request made it grow to is
        // given back, and a new one is taken only once the next bytes have arrived.
        self->in_.shrink();
        co_await self->await_request();
        auto f = co_await fill(self->socket_, self->in_);
        if (!f) co_return Err{std::move(f).error()};
        if (*f == 0) co_return Result<void, RtspError>{};
      }
      // A paused interleaved player goes on sending its receiver reports between its requests.
      if (self->in_.data()[0] == '$') {
        if (!co_await self->skip_interleaved()) co_return Result<void, RtspError>{};
        continue;
      }
      auto m = co_await read_message(self->socket_, self->in_, &self->request_budget_);
      if (!m) co_return Err{std::move(m).error()};
      if (m->status == RawMessage::Status::Closed) co_return Result<void, RtspError>{};
      if (m->status == RawMessage::Status::TooLarge) {
        if (client_lines().first(self->client_ip_.to_string(), "too large"))
          log.warn("RTSP session {}: request too large, closing", self->number_);
        auto r = RtspServerResponse::make(413, "Request Entity Too Large");
        r.with_cseq(0);
        (void)co_await self->write_reply(r);
        co_return Result<void, RtspError>{};
      }
      if (m->status == RawMessage::Status::BadLength) {
        // Where this request's body ends is unknown, so nothing after it can be read as a request.
        if (client_lines().first(self->client_ip_.to_string(), "invalid length"))
          log.warn("RTSP session {}: invalid Content-Length, closing", self->number_);
        (void)co_await self->write_reply(bad_length_response(m->head));
        co_return Result<void, RtspError>{};
      }
      if (m->head.size() <= 2 && m->body.empty()) continue;  // a stray line end
      auto req = RtspServerRequest::parse(m->head, m->body);
      if (!req) {
        if (client_lines().first(self->client_ip_.to_string(), "unreadable request"))
          log.warn("Failed to parse RTSP request: {}", req.error().to_string());
        continue;
      }
      log.debug("RTSP {} {}", req->method, ostrivel::sdk::mask_url_secrets(req->uri));
      if (self->names_other_session(*req)) {
        // Another session's id (a guess, or one of a connection gone) keeps this one alive no
        // more than it touches the other.
        auto w = co_await self->write_reply(self->session_not_found(*req));
        if (!w) co_return Err{std::move(w).error()};
        continue;
      }
      // Only a request counts: stray line ends and text that is no request keep nothing open.
      // Any request on the session renews it (RFC 2326), set up, paused or not yet set up.
      self->touch();
      if (std::exchange(self->quiet_, false)) self->mark_busy();
      auto h = co_await self->handle(*req);
      if (!h) co_return Err{std::move(h).error()};
      if (!*h) co_return Result<void, RtspError>{};
      // Answered with nothing playing or recording (OPTIONS, DESCRIBE, a session set up or
      // paused, a refusal): nothing is in flight, it may give way as a connection that has not
      // spoken; its keep-alives renew its time, not its place.
      if (self->state_.state != SessionState::Playing && self->state_.state != SessionState::Recording) {
        self->quiet_ = true;
        self->mark_idle();
      }
    }
  };
  auto r = co_await (loop() || watchdog());
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Result<void, RtspError>{};
}

RtspServerResponse RtspSession::session_reply(const RtspServerRequest& req) {
  auto r = RtspServerResponse::ok();
  r.with_cseq(req.cseq().value_or(0)).with_header("Session", session_header_);
  return r;
}

std::optional<RtspServerResponse> RtspSession::auth_check(const RtspServerRequest& req, const std::string& path,
                                                          const std::optional<std::string>& query, bool publish) {
  // A signature asked for both before and after the check is one the publish proved.
  const bool sign_asked = publish && manager_->publish_sign_required("rtsp");
  auto a = manager_->check_stream_auth_sign("rtsp", path,
                                            query ? std::optional<std::string_view>(*query) : std::nullopt, publish);
  if (publish) publish_signed_ = a && sign_asked && manager_->publish_sign_required("rtsp");
  if (a) return std::nullopt;
  auto r = RtspServerResponse::make(401, "Unauthorized");
  r.with_cseq(req.cseq().value_or(0)).with_body(a.error().to_string());
  r.content_type = "text/plain";
  return r;
}

RtspServerResponse RtspSession::handle_describe(const RtspServerRequest& req) {
  auto [path, query] = parse_stream_path(req.uri);
  if (auto denied = auth_check(req, path, query, false)) return *denied;
  state_.stream_path = path;
  auto pub = manager_->has_stream(path) ? manager_->get_publisher(path) : nullptr;
  if (!pub) {
    auto r = RtspServerResponse::not_found();
    r.with_cseq(req.cseq().value_or(0));
    return r;
  }
  std::vector<TrackInfo> tracks;
  ostrivel::rtp::SessionDescription sdp;
  {
    auto h = pub->read();
    sdp = build_server_sdp(path, req.uri, *h, tracks);
  }
  state_.described = std::move(tracks);
  state_.announced = false;
  state_.state = SessionState::Described;
  auto r = RtspServerResponse::ok();
  r.with_cseq(req.cseq().value_or(0)).with_header("Content-Base", req.uri).with_body(sdp.to_string());
  return r;
}

asio::awaitable<void> RtspSession::await_settled_tracks(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kDescribeSettleWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto pub = manager_->has_stream(path) ? manager_->get_publisher(path) : nullptr;
    if (!pub) co_return;
    {
      auto h = pub->read();
      if (tracks_settled(*h)) co_return;
    }
    if (std::chrono::steady_clock::now() >= until) co_return;
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

RtspServerResponse RtspSession::handle_announce(const RtspServerRequest& req) {
  auto [path, query] = parse_stream_path(req.uri);
  if (auto denied = auth_check(req, path, query, true)) return *denied;
  state_.stream_path = path;
  state_.state = SessionState::Described;
  state_.announced = true;
  state_.described.clear();
  if (req.body) {
    log.debug("ANNOUNCE SDP:\n{}", *req.body);
    state_.described = announced_tracks(ostrivel::rtp::parse_sdp(*req.body));
  }
  return session_reply(req);
}

RtspServerResponse RtspSession::handle_setup(const RtspServerRequest& req) {
  const uint32_t cseq = req.cseq().value_or(0);
  auto unsupported = [&] {
    auto r = RtspServerResponse::make(461, "Unsupported Transport");
    r.with_cseq(cseq);
    return r;
  };
  auto transport = req.header("Transport");
  if (!transport) return unsupported();
  setup_log.debug("SETUP client Transport header: {}", *transport);
  // Without an earlier DESCRIBE or ANNOUNCE, the two tracks of the usual form are assumed.
  std::vector<TrackInfo> offered = state_.described;
  if (offered.empty() && !state_.announced) {
    TrackInfo v;
    v.video = true;
    v.codec.kind = ostrivel::rtp::TrackCodec::Kind::H264;
    v.control = "trackID=0";
    TrackInfo a;
    a.video = false;
    a.codec.kind = ostrivel::rtp::TrackCodec::Kind::AAC;
    a.control = "trackID=1";
    a.payload_type = 97;
    a.clock_rate = 44100;
    a.channels = 2;
    offered = {v, a};
  }
  auto track = track_for_uri(offered, req.uri);
  if (!track) {
    auto r = RtspServerResponse::not_found();
    r.with_cseq(cseq);
    return r;
  }
  // RTP time cannot be turned into media time at a clock rate of 0: such a track is refused
  // here, so RECORD never starts an ingest it would have to drop.
  if (track->clock_rate == 0) {
    repeats_.warn(setup_log, "RTSP SETUP for {} refused: the {} track is announced with clock rate 0",
                   state_.stream_path.value_or(""), track->video ? "video" : "audio");
    auto r = RtspServerResponse::make(400, "Bad Request");
    r.with_cseq(cseq);
    return r;
  }
  auto tr = parse_transport(*transport, track->video);
  if (!tr) return unsupported();
  // RTP of a publisher is read from the RTSP connection only; UDP would be accepted and
  // then ignored, so clients are told to use interleaved TCP.
  if (tr->udp && state_.announced) return unsupported();
  std::string reply;
  auto& slot = track->video ? state_.video_udp : state_.audio_udp;
  if (tr->tcp) {
    setup_log.debug("SETUP: TCP interleaved transport, video={}, rtp_channel={}, rtcp_channel={}", track->video,
                    tr->t.rtp_channel, tr->t.rtcp_channel);
    // The track's media now travels on the connection: a pair an earlier SETUP took goes back.
    slot.reset();
    // The connection carries the session: the kernel's probes tell when its peer has gone.
    const int fd = socket_.native_handle();
    const int on = 1, idle = static_cast<int>(std::max<uint32_t>(config_.session_timeout_secs, 1)), every = 5, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    reply = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", tr->t.rtp_channel, tr->t.rtcp_channel);
  } else if (slot && slot->socket) {
    // The track has its pair already: a repeated SETUP keeps it and takes the player's new ports.
    tr->t.server_rtp_port = slot->server_port;
    tr->t.server_rtcp_port = static_cast<uint16_t>(slot->server_port + 1);
    slot->client = asio::ip::udp::endpoint(client_ip_, tr->t.client_rtp_port);
    reply = fmt::format("RTP/AVP;unicast;client_port={}-{};server_port={}-{}", tr->t.client_rtp_port,
                        tr->t.client_rtcp_port, tr->t.server_rtp_port, tr->t.server_rtcp_port);
  } else {
    std::shared_ptr<UdpPairBudget::Lease> lease = pairs_->take(client_ip_);
    if (!lease) {
      const std::size_t bound = pairs_->per_address();
      pairs_->with_repeats([&](ostrivel::RepeatLog& r) {
        r.warn(setup_log, "RTSP SETUP over UDP from {} refused: its connections hold {} UDP port pairs already",
               client_ip_.to_string(), bound);
      });
      auto r = RtspServerResponse::make(453, "Not Enough Bandwidth");
      r.with_cseq(cseq).with_body("Every UDP port pair this address may hold is in use; set up RTP/AVP/TCP instead");
      r.content_type = "text/plain";
      return r;
    }
    UdpTrackSocket udp;
    uint16_t port = 0;
    // The family of the address the client reached, so that IPv6 players get their packets too.
    const auto proto = media_ip_.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    for (int attempt = 0; attempt < 10 && !udp.socket; ++attempt) {
      const auto next = next_udp_port_pair(g_port_cursor, config_.udp_port_min, config_.udp_port_max);
      if (!next) break;
      port = *next;
      // RTP and RTCP are bound together: a player sends its receiver reports to the RTCP port
      // the reply names.
      auto rtp = std::make_shared<asio::ip::udp::socket>(socket_.get_executor());
      auto rtcp = std::make_shared<asio::ip::udp::socket>(socket_.get_executor());
      uint16_t at = port;
      boost::system::error_code ec;
      rtp->open(proto, ec);
      if (!ec) rtp->bind(asio::ip::udp::endpoint(media_ip_, port), ec);
      if (!ec) {
        at = static_cast<uint16_t>(port + 1);
        rtcp->open(proto, ec);
        if (!ec) rtcp->bind(asio::ip::udp::endpoint(media_ip_, at), ec);
      }
      if (ec) {
        setup_log.debug("UDP port {} in use, trying next: {}", at, ec.message());
        continue;
      }
      udp.socket = std::move(rtp);
      udp.rtcp = std::move(rtcp);
      setup_log.debug("Created UDP socket on {} for {} track, client={}:{}",
                      endpoint_text(asio::ip::tcp::endpoint(media_ip_, port)), track->video ? "video" : "audio",
                      client_ip_.to_string(), tr->t.client_rtp_port);
    }
    if (!udp.socket) {
      pairs_->with_repeats([&](ostrivel::RepeatLog& r) {
        r.error(setup_log, "Failed to allocate UDP port after {} retries (range {}-{})", 10, config_.udp_port_min,
                config_.udp_port_max);
      });
      auto r = RtspServerResponse::make(500, "Internal Server Error");
      r.with_cseq(cseq);
      return r;
    }
    tr->t.server_rtp_port = port;
    tr->t.server_rtcp_port = static_cast<uint16_t>(port + 1);
    udp.client = asio::ip::udp::endpoint(client_ip_, tr->t.client_rtp_port);
    udp.server_port = port;
    udp.lease = std::move(lease);
    slot = std::move(udp);
    reply = fmt::format("RTP/AVP;unicast;client_port={}-{};server_port={}-{}", tr->t.client_rtp_port,
                        tr->t.client_rtcp_port, tr->t.server_rtp_port, tr->t.server_rtcp_port);
  }
  SetupTrack st{*track, track->video ? video_ssrc_ : audio_ssrc_, tr->t};
  st.uri = req.uri;
  st.rtp_base = rtp_time_base(st.ssrc);
  (track->video ? state_.video_track : state_.audio_track) = std::move(st);
  state_.state = SessionState::Ready;
  setup_log.debug("SETUP response Transport: {}", reply);
  auto r = session_reply(req);
  r.with_header("Transport", reply);
  return r;
}

asio::awaitable<Result<bool, RtspError>> RtspSession::handle(const RtspServerRequest& req) {
  const uint32_t cseq = req.cseq().value_or(0);
  const std::string& m = req.method;
  if (m == "OPTIONS") {
    auto w = co_await write_reply(options_response(req));
    if (!w) co_return Err{std::move(w).error()};
    co_return true;
  }
  if (m == "DESCRIBE" || m == "ANNOUNCE" || m == "SETUP") {
    // A stream in its first instant has its tracks but not yet their parameters: the answer
    // waits for them, so that the description names every track the player will be sent.
    if (m == "DESCRIBE") co_await await_settled_tracks(parse_stream_path(req.uri).first);
    auto r = m == "DESCRIBE" ? handle_describe(req) : m == "ANNOUNCE" ? handle_announce(req) : handle_setup(req);
    auto w = co_await write_reply(r);
    if (!w) co_return Err{std::move(w).error()};
    co_return true;
  }
  if (m == "GET_PARAMETER") {
    // Clients keep their session alive with it.
    auto w = co_await write_reply(session_reply(req));
    if (!w) co_return Err{std::move(w).error()};
    co_return true;
  }
  if (m == "PAUSE") {
    state_.state = SessionState::Ready;
    auto w = co_await write_reply(session_reply(req));
    if (!w) co_return Err{std::move(w).error()};
    co_return true;
  }
  if (m == "TEARDOWN") {
    state_.state = SessionState::Init;
    state_.video_track.reset();
    state_.audio_track.reset();
    (void)co_await write_reply(session_reply(req));
    co_return false;
  }
  if (m == "PLAY" || m == "RECORD") {
    const bool play = m == "PLAY";
    if (!state_.stream_path) {
      auto r = RtspServerResponse::not_found();
      r.with_cseq(cseq);
      auto w = co_await write_reply(r);
      if (!w) co_return Err{std::move(w).error()};
      co_return true;
    }
    auto query = parse_stream_path(req.uri).second;
    if (auto denied = auth_check(req, *state_.stream_path, query, !play)) {
      auto w = co_await write_reply(*denied);
      if (!w) co_return Err{std::move(w).error()};
      co_return true;
    }
    // The stream is taken before RECORD is answered, so a refused publish is not answered 200.
    ostrivel::sdk::SharedPublisherHandle pub;
    std::optional<RtpIngest> ingest;
    if (!play && !state_.video_track && !state_.audio_track) {
      // Nothing was set up (every announced track refused): there is nothing to record, and a
      // stream without tracks must not go live.
      repeats_.warn(log, "RTSP RECORD for {} without a set-up track refused", *state_.stream_path);
      auto refused = RtspServerResponse::make(455, "Method Not Valid in This State");
      refused.with_cseq(cseq);
      auto w = co_await write_reply(refused);
      if (!w) co_return Err{std::move(w).error()};
      co_return true;
    }
    if (!play && ostrivel::sdk::server_stopping()) {
      // Refused as the stop's own end, not as a fault.
      repeats_.info(log, "RTSP RECORD for {} refused, the server is stopping", *state_.stream_path);
      auto refused = RtspServerResponse::make(503, "Service Unavailable");
      refused.with_cseq(cseq);
      auto w = co_await write_reply(refused);
      if (!w) co_return Err{std::move(w).error()};
      co_return true;
    }
    if (!play) {
      auto published = manager_->publish_as_plugin(*state_.stream_path, "rtsp");
      if (!published) {
        // The signal may have come since the check above: then the refusal is the stop's own.
        if (ostrivel::sdk::server_stopping())
          repeats_.info(log, "RTSP RECORD for {} refused, the server is stopping", *state_.stream_path);
        else
          repeats_.error(log, "Recording error: {}",
                         RtspError::stream_not_found(published.error().to_string()).to_string());
        auto refused = RtspServerResponse::make(403, "Forbidden");
        refused.with_cseq(cseq).with_body(published.error().to_string());
        refused.content_type = "text/plain";
        auto w = co_await write_reply(refused);
        if (!w) co_return Err{std::move(w).error()};
        co_return true;
      }
      pub = *published;
      pub->write()->set_source(client_ip_.is_unspecified() ? std::string() : client_ip_.to_string(), publish_signed_);
      // A player that subscribes once RECORD is answered finds the stream's tracks there.
      ingest.emplace(pub);
      if (auto prepared = prepare_ingest(*ingest); !prepared) {
        ingest.reset();
        pub.reset();
        manager_->unpublish(*state_.stream_path);
        // The client is told, rather than left without an answer on a dropped connection.
        repeats_.warn(log, "RTSP RECORD for {} refused: {}", *state_.stream_path, prepared.error().to_string());
        auto refused = RtspServerResponse::make(400, "Bad Request");
        refused.with_cseq(cseq);
        auto w = co_await write_reply(refused);
        if (!w) co_return Err{std::move(w).error()};
        co_return true;
      }
    }
    auto r = session_reply(req);
    if (play) {
      if (auto s = req.scale(); s && *s > 0) {
        state_.scale = *s;
        log.debug("RTSP PLAY: scale={}", *s);
      }
      if (auto s = req.speed(); s && *s > 0) {
        state_.speed = *s;
        log.debug("RTSP PLAY: speed={}", *s);
      }
      r.with_header("Range", "npt=0.000-");
      // Where each track's RTP time starts, so that players line the tracks up from the first
      // packet rather than starting each at its own first packet, and the number of the run's
      // first packet: a resumed run goes on from the one after the last it sent.
      std::string info;
      for (const auto* t : {&state_.video_track, &state_.audio_track}) {
        if (!*t) continue;
        if (!info.empty()) info += ",";
        const auto& sender = (*t)->info.video ? video_sender_ : audio_sender_;
        info += fmt::format("url={};seq={};rtptime={}", (*t)->uri, sender.sequence_number, (*t)->rtp_base);
      }
      if (!info.empty()) r.with_header("RTP-Info", info);
      if (state_.scale != 1.0) r.with_header("Scale", fmt::format("{:.3f}", state_.scale));
    }
    auto w = co_await write_reply(r);
    if (!w) {
      if (pub) {
        ingest.reset();
        pub.reset();
        manager_->unpublish(*state_.stream_path);
      }
      co_return Err{std::move(w).error()};
    }
    if (play) {
      state_.state = SessionState::Playing;
      auto s = co_await stream_rtp();
      if (!s) end_line("Streaming error: {}", s.error());
    } else {
      state_.state = SessionState::Recording;
      auto s = co_await receive_rtp(std::move(pub), *ingest);
      if (!s) end_line("Recording error: {}", s.error());
      // A recording ends with its connection (end of file, reset, TEARDOWN): the socket is not
      // read again, a read after the end of file would wait for good.
      end_after_play_ = true;
    }
    tcp_play_ = egress_waiting_ = false;
    // Paused, or the playback could not start: the session waits, set up.
    if (state_.state == SessionState::Playing) state_.state = SessionState::Ready;
    touch();
    if (end_after_play_) co_return false;
    co_return true;
  }
  auto r = RtspServerResponse::make(501, "Not Implemented");
  r.with_cseq(cseq);
  auto w = co_await write_reply(r);
  if (!w) co_return Err{std::move(w).error()};
  co_return true;
}

void RtspSession::end_line(fmt::format_string<std::string> text, const RtspError& e) const {
  // Once per client address and way of ending, then counted; a client that goes away (or is
  // closed for its silence) is no fault of ours.
  const bool departure = e.kind() == RtspError::Kind::Io;
  const std::string kind = departure ? "left " + e.to_string() : "ended " + std::to_string(static_cast<int>(e.kind()));
  if (!client_lines().first(client_ip_.to_string(), kind)) return;
  if (departure) log.info(text, e.to_string());
  else log.error(text, e.to_string());
}

ostrivel::RepeatLog::Keyed& client_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

}  // namespace plugin_rtsp
