#include "rtmp/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "fanout/send_buffer.hpp"
#include "base/async/hangup.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "rtmp/io.hpp"
#include "rtmp/media.hpp"
#include "rtmp/player.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/util/mask.hpp"
#include "sdk/util/stream_path.hpp"

namespace plugin_rtmp {
namespace {

const ostrivel::Logger log{"plugin_rtmp::session"};

// The lines a client can cause on every connection it opens (a second publisher of a stream calls
// again at once, hundreds of times a second): once per client address and kind, then counted.
ostrivel::RepeatLog::Keyed& client_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

std::string address_of(const std::optional<boost::asio::ip::tcp::socket>& socket) {
  boost::system::error_code ec;
  auto ep = socket ? socket->remote_endpoint(ec) : boost::asio::ip::tcp::endpoint();
  return ec ? std::string() : ep.address().to_string();
}
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::VideoCodec;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOutChunkSize = 4096;
constexpr std::size_t kOutFlushThreshold = 65536;
constexpr uint32_t kCloseLingerMs = 3000;

uint32_t be32(const Bytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

RtmpMessage command_message(const RtmpCommand& c, uint32_t msid) {
  RtmpMessage m;
  auto enc = c.encode();
  if (enc) m.payload = std::move(*enc);
  m.message_stream_id = msid;
  m.message_type = MessageTypeId::CommandAmf0;
  return m;
}

std::string describe(const AmfValue& v);

std::string describe_props(const AmfObject& o) {
  std::string s;
  for (const auto& [k, val] : o) {
    if (!s.empty()) s += ", ";
    s += k + ": " + describe(val);
  }
  return s;
}

std::string describe(const AmfValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return fmt::format("Number({})", x);
        else if constexpr (std::is_same_v<T, bool>) return fmt::format("Boolean({})", x);
        else if constexpr (std::is_same_v<T, std::string>) return fmt::format("String({:?})", x);
        else if constexpr (std::is_same_v<T, AmfObject>) return "Object({" + describe_props(x) + "})";
        else if constexpr (std::is_same_v<T, AmfNull>) return "Null";
        else if constexpr (std::is_same_v<T, AmfUndefined>) return "Undefined";
        else if constexpr (std::is_same_v<T, AmfEcmaArray>) return "EcmaArray({" + describe_props(x.object) + "})";
        else if constexpr (std::is_same_v<T, AmfValue::Array>) {
          std::string s = "StrictArray([";
          for (std::size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + describe(x[i]);
          return s + "])";
        } else return fmt::format("Date({}, {})", x.millis, x.timezone);
      },
      v.v);
}

std::string txn_text(double t) {
  if (t == static_cast<double>(static_cast<int64_t>(t))) return std::to_string(static_cast<int64_t>(t));
  return fmt::format("{}", t);
}

// Ends the connection when a phase deadline or an idle limit passes. The session and the
// watchdog run on one strand.
struct Watchdog {
  std::atomic<int64_t> deadline_ns{0};  // 0: none
  std::atomic<bool> done{false};
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::steady_timer* timer = nullptr;  // the watch's, while it runs

  // Called on the session's strand, like the watch itself.
  void arm(std::chrono::milliseconds d) {
    deadline_ns.store(d.count() == 0 ? 0 : (Clock::now() + d).time_since_epoch().count());
    poke();
  }
  void disarm() {
    deadline_ns.store(0);
    poke();
  }
  void poke() {
    if (timer) timer->cancel();
  }
};

boost::asio::awaitable<void> watch(std::shared_ptr<Watchdog> w) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(executor);
  // Sleeps until the deadline (for ever while there is none, as for every player) and is woken
  // when the deadline changes: thousands of idle ticks a second add up with many players.
  w->timer = &t;
  struct Unhook {
    Watchdog* w;
    ~Unhook() { w->timer = nullptr; }
  } unhook{w.get()};
  while (!w->done.load()) {
    const int64_t d = w->deadline_ns.load();
    const auto now = Clock::now();
    if (d == 0) {
      t.expires_at(Clock::time_point::max());
    } else if (now.time_since_epoch().count() > d) {
      // Ends the connection without resetting it: the peer gets a FIN and the session's pending
      // read fails, so the session leaves through its graceful close (which arms the watchdog
      // once more, bounding the wait for the peer to close). Repeated on every tick past the
      // deadline, for a read started after the first cancel.
      boost::system::error_code ignore;
      if (w->socket) {
        w->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignore);
        w->socket->cancel(ignore);
      }
      t.expires_after(std::chrono::milliseconds(250));
    } else {
      t.expires_at(Clock::time_point(Clock::duration(d)) + std::chrono::milliseconds(1));
    }
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

StreamName split_stream_name(const std::string& app, const RtmpCommand& cmd) {
  StreamName s;
  if (!cmd.arguments.empty() && cmd.arguments[0].string()) s.requested = *cmd.arguments[0].string();
  else s.requested = "stream";
  auto q = s.requested.find('?');
  s.name = s.requested.substr(0, q);
  s.query = q == std::string::npos ? "" : s.requested.substr(q + 1);
  s.path = app.empty() ? s.name : app + "/" + s.name;
  return s;
}

RtmpMessage stream_begin_message(uint32_t stream_id) {
  std::vector<uint8_t> b = {0, 0, static_cast<uint8_t>(stream_id >> 24), static_cast<uint8_t>(stream_id >> 16),
                            static_cast<uint8_t>(stream_id >> 8), static_cast<uint8_t>(stream_id)};
  RtmpMessage m;
  m.payload = Bytes(std::move(b));
  m.message_type = MessageTypeId::UserControl;
  return m;
}

RtmpMessage stream_eof_message(uint32_t stream_id) {
  RtmpMessage m = stream_begin_message(stream_id);
  std::vector<uint8_t> b = m.payload.to_vector();
  b[1] = 1;  // event type 1: Stream EOF
  m.payload = Bytes(std::move(b));
  return m;
}

RtmpCommand connect_success_result(double transaction_id) {
  RtmpCommand c;
  c.name = "_result";
  c.transaction_id = transaction_id;
  AmfObject props;
  props.set("fmsVer", "FMS/3,0,1,123");
  props.set("capabilities", 31.0);
  c.command_object = AmfValue(props);
  AmfObject info;
  info.set("level", "status");
  info.set("code", "NetConnection.Connect.Success");
  info.set("description", "Connection succeeded.");
  info.set("objectEncoding", 0.0);
  c.arguments.emplace_back(info);
  return c;
}

RtmpCommand status_command(const std::string& code, const std::string& description) {
  RtmpCommand c;
  c.name = "onStatus";
  c.transaction_id = 0;
  c.command_object = AmfValue(AmfNull{});
  AmfObject info;
  info.set("level", "status");
  info.set("code", code);
  info.set("description", description);
  c.arguments.emplace_back(info);
  return c;
}

RtmpSession::RtmpSession(std::shared_ptr<ostrivel::sdk::StreamManager> manager, uint64_t id, SessionLimits limits)
    : manager_(std::move(manager)), id_(id), limits_(limits), reader_(limits.max_message_size) {}

RtmpSession::~RtmpSession() {
  close();
  if (publisher_load_) loop_load_->fetch_sub(kPublisherLoad - 1, std::memory_order_relaxed);
}

void RtmpSession::queue(const RtmpMessage& msg, uint32_t csid) { encode_rtmp_message(writer_, out_, msg, csid); }

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::flush() {
  // While a player plays, its reader may queue replies during a write: those wait in `out_` for
  // the next round, and the bytes in flight never move.
  while (!out_.empty()) {
    std::vector<uint8_t> buf;
    buf.swap(out_);
    // Replies are small and the socket almost always takes them at once: written straight from
    // here, a player's replies and headers are not each queued behind everything else ready on
    // its loop (during a crowd of joins, every player's first frames waited on such trips).
    std::size_t sent = 0;
    while (sent < buf.size()) {
      const ssize_t n = ::send(socket_->native_handle(), buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      const auto ec = n < 0 ? boost::system::error_code(errno, boost::system::system_category())
                            : boost::system::error_code(boost::asio::error::eof);
      out_.clear();
      co_return Err{RtmpError::io(ec)};
    }
    boost::system::error_code ec;
    if (sent < buf.size())
      co_await boost::asio::async_write(*socket_, boost::asio::buffer(buf.data() + sent, buf.size() - sent),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      out_.clear();
      co_return Err{RtmpError::io(ec)};
    }
    if (out_.empty()) {
      buf.clear();
      out_.swap(buf);  // keeps its room for the next replies
    }
  }
  co_return Result<void, RtmpError>{};
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::run(boost::asio::ip::tcp::socket socket) {
  socket_.emplace(std::move(socket));
  {
    boost::system::error_code ec;
    socket_->set_option(boost::asio::socket_base::receive_buffer_size(262144), ec);
    int one = 1;
    ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }
  state_ = SessionState::Handshaking;
  auto dog = std::make_shared<Watchdog>();
  dog->socket = &*socket_;
  dog->arm(std::chrono::milliseconds(limits_.handshake_timeout_ms));
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch(dog), boost::asio::detached);
  struct DogStop {
    std::shared_ptr<Watchdog> d;
    ~DogStop() {
      d->done.store(true);
      d->socket = nullptr;
      d->poke();
    }
  } dog_stop{dog};

  bool peer_ends = false;  // the peer ended its publishing and closes the connection itself
  Handshake hs;
  auto h = co_await server_handshake(*socket_, in_, hs);
  if (!h) co_return h;
  log.info("Session {}: Handshake complete, entering message loop", id_);

  while (state_ != SessionState::Playing) {
    // Until the peer has connected, the handshake deadline applies; publishers then get
    // the idle limit per message.
    if (state_ == SessionState::Publishing || state_ == SessionState::Connected) {
      dog->arm(std::chrono::milliseconds(state_ == SessionState::Publishing ? limits_.read_timeout_ms
                                                                            : limits_.handshake_timeout_ms));
    }
    // Connected, neither playing nor publishing: it holds no more than a connection that has not
    // spoken.
    if (state_ == SessionState::Connected && !std::exchange(quiet_, true) && idle_) idle_();
    uint64_t before = 0;
    auto m = co_await read_message(*socket_, in_, reader_, &before);
    if (!m) {
      // A peer that goes is an ordinary end; one that goes again and again writes one line.
      // Once per address and kind, like every line a peer can repeat at will.
      if (client_lines().first(address_of(socket_), "closed " + m.error().to_string()))
        log.info("Session {}: Connection closed: {}", id_, m.error().to_string());
      // Nothing more is read: what it had begun goes now, not after the graceful close.
      reader_.drop_in_assembly();
      break;
    }
    const RtmpMessage& msg = *m;
    if (std::exchange(quiet_, false) && first_message_) first_message_();
    bytes_received_ += static_cast<uint32_t>(msg.payload.size());
    log.trace("Session {}: Received message type={}, len={}", id_, msg.message_type.to_string(), msg.payload.size());
    if (bytes_received_ - last_acked_ >= window_ack_size_) {
      queue(acknowledgement_message(bytes_received_), kCsidControl);
      last_acked_ = bytes_received_;
      if (out_.size() >= kOutFlushThreshold) {
        auto f = co_await flush();
        if (!f) co_return f;
      }
    }
    // Once connected, the deadline bounds the wait for the next message only: a `play` may
    // wait for its stream (the stream manager bounds that wait), and the watchdog must not
    // close the connection under it.
    if (state_ == SessionState::Connected) dog->disarm();
    auto r = co_await handle_message(msg);
    if (!r && state_ == SessionState::Publishing && r.error().kind() == RtmpError::Kind::StreamNotFound) {
      log.info("Session {}: Closing the publisher's connection: {}", id_, r.error().to_string());
      break;
    }
    if (!r) {
      if (r.error().kind() == RtmpError::Kind::ConnectionClosed || aborted_)
        log.info("Session {}: Connection closed: {}", id_, r.error().to_string());
      else if (r.error().is_peer_gone()) {
        // The peer left while its message was answered (a reply to a connection reset or gone).
        if (client_lines().first(address_of(socket_), "gone " + r.error().to_string()))
          log.info("Session {}: Connection closed: {}", id_, r.error().to_string());
      } else if (client_lines().first(address_of(socket_), r.error().to_string()))
        log.error("Session {}: Error handling message: {}", id_, r.error().to_string());
      break;
    }
    if (*r == Flow::Stop) {
      log.debug("Session {}: Closing", id_);
      peer_ends = true;
      break;
    }
  }
  if (state_ == SessionState::Playing) {
    dog->disarm();
    arm_watch_ = [dog](std::chrono::milliseconds d) {
      if (d.count() > 0) dog->arm(d);
      else dog->disarm();
    };
    // The player's messages are read with the same reader and bounds; what it sends is small
    // (commands, acknowledgements), so its receive buffer is given back whenever it is drained.
    if (in_.size() == 0) in_ = InputBuffer();
    ostrivel::fanout::bound_send_buffer(socket_->native_handle());
    auto p = co_await play_loop();
    arm_watch_ = nullptr;
    const std::string from = address_of(socket_);
    if (!p && p.error().is_peer_gone()) {
      if (client_lines().first(from, "player left " + p.error().to_string()))
        log.info("Session {}: Player left: {}", id_, p.error().to_string());
    } else if (!p && p.error().is_timed_out()) {
      if (client_lines().first(from, "player took nothing"))
        log.info("Session {}: Player took nothing for {} ms, closing", id_, limits_.read_timeout_ms);
    } else if (!p && aborted_) {
      log.info("Session {}: Subscriber stopped", id_);  // its connection was closed from here
    } else if (!p) {
      log.error("Session {}: Player error: {}", id_, p.error().to_string());
    }
    peer_ends = peer_ends_;
  }
  close();
  // Bounded, so a peer that never closes its side cannot hold the session.
  dog->arm(std::chrono::milliseconds(kCloseLingerMs));
  co_await shutdown_gracefully(peer_ends);
  boost::system::error_code ec;
  socket_->close(ec);
  co_return Result<void, RtmpError>{};
}

boost::asio::awaitable<RtmpSession::FlowResult> RtmpSession::handle_message(const RtmpMessage& msg) {
  const Bytes& p = msg.payload;
  switch (msg.message_type.type_id()) {
    case static_cast<uint8_t>(MessageTypeId::SetChunkSize): {
      if (p.size() < 4) co_return Err{RtmpError::invalid_message("Chunk size too short")};
      auto r = reader_.set_chunk_size(be32(p));
      if (!r) co_return Err{std::move(r).error()};
      log.debug("Session {}: Chunk size set to {}", id_, reader_.chunk_size());
      co_return Flow::Continue;
    }
    case static_cast<uint8_t>(MessageTypeId::WindowAckSize):
      if (p.size() < 4) co_return Err{RtmpError::invalid_message("Window ack size too short")};
      window_ack_size_ = be32(p);
      co_return Flow::Continue;
    case static_cast<uint8_t>(MessageTypeId::Audio):
      if (state_ == SessionState::Publishing) {
        auto r = on_audio(msg);
        if (!r) co_return Err{std::move(r).error()};
      }
      co_return Flow::Continue;
    case static_cast<uint8_t>(MessageTypeId::Video):
      if (state_ == SessionState::Publishing) {
        auto r = on_video(msg);
        if (!r) co_return Err{std::move(r).error()};
      }
      co_return Flow::Continue;
    case static_cast<uint8_t>(MessageTypeId::DataAmf0):
    case static_cast<uint8_t>(MessageTypeId::DataAmf3):
      log_metadata(msg);
      co_return Flow::Continue;
    case static_cast<uint8_t>(MessageTypeId::CommandAmf0):
    case static_cast<uint8_t>(MessageTypeId::CommandAmf3): {
      std::span<const uint8_t> body = p.span();
      if (msg.message_type == MessageTypeId::CommandAmf3) {
        if (body.empty()) co_return Err{RtmpError::invalid_message("Empty AMF3 command")};
        body = body.subspan(1);
      }
      auto cmd = RtmpCommand::parse(body);
      if (!cmd) co_return Err{std::move(cmd).error()};
      auto r = co_await handle_command(*cmd, msg.message_stream_id);
      co_return r;
    }
    default:
      co_return Flow::Continue;
  }
}

void RtmpSession::log_metadata(const RtmpMessage& msg) {
  std::span<const uint8_t> body = msg.payload.span();
  if (msg.message_type == MessageTypeId::DataAmf3) {
    if (body.empty()) return;
    body = body.subspan(1);
  }
  AmfCursor c{body, 0};
  auto first = amf_decode(c);
  if (!first) {
    log.debug("Session {}: Failed to parse metadata: {}", id_, first.error().to_string());
    return;
  }
  std::string type = first->string() ? *first->string() : "unknown";
  log.debug("Session {}: Metadata type: {}", id_, type);
  if (type == "@setDataFrame" && c.remaining() > 0) (void)amf_decode(c);
  if (c.remaining() > 0) {
    auto v = amf_decode(c);
    if (!v) log.debug("Session {}: Failed to parse metadata: {}", id_, v.error().to_string());
    else if (log.enabled(ostrivel::LogLevel::debug)) log.debug("Session {}: Metadata: {}", id_, describe(*v));
  }
}

boost::asio::awaitable<RtmpSession::FlowResult> RtmpSession::handle_command(const RtmpCommand& cmd, uint32_t msid) {
  log.debug("Session {}: Command '{}' (txn: {})", id_, cmd.name, txn_text(cmd.transaction_id));
  Result<void, RtmpError> r;
  if (cmd.name == "connect") {
    r = co_await on_connect(cmd);
  } else if (cmd.name == "createStream") {
    r = co_await on_create_stream(cmd);
  } else if (cmd.name == "publish") {
    r = co_await on_publish(cmd, msid);
  } else if (cmd.name == "play") {
    r = co_await on_play(cmd, msid);
  } else if (cmd.name == "FCUnpublish" || cmd.name == "closeStream") {
    // The stream ends now, not when the peer gets round to closing the connection.
    close();
    co_return Flow::Stop;
  } else if (cmd.name == "deleteStream") {
    log.info("Session {}: Delete stream '{}'", id_, stream_path_);
    close();
    co_return Flow::Stop;
  }
  if (!r) co_return Err{std::move(r).error()};
  auto f = co_await flush();
  if (!f) co_return Err{std::move(f).error()};
  co_return Flow::Continue;
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::on_connect(const RtmpCommand& cmd) {
  if (cmd.command_object) {
    if (const AmfObject* o = cmd.command_object->properties(); o && !o->empty()) {
      if (const AmfValue* a = o->get("app"); a && a->string()) app_ = *a->string();
    }
  }
  log.info("Session {}: Connect to app '{}'", id_, app_);
  queue(window_ack_size_message(window_ack_size_), kCsidControl);
  queue(set_peer_bandwidth_message(window_ack_size_), kCsidControl);
  const uint32_t out_chunk = limits_.out_chunk_size ? limits_.out_chunk_size->load() : kOutChunkSize;
  queue(set_chunk_size_message(out_chunk), kCsidControl);
  writer_.set_chunk_size(out_chunk);
  queue(command_message(connect_success_result(cmd.transaction_id), 0), kCsidCommand);
  auto f = co_await flush();
  if (!f) co_return f;
  state_ = SessionState::Connected;
  co_return Result<void, RtmpError>{};
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::on_create_stream(const RtmpCommand& cmd) {
  uint32_t sid = next_stream_id_++;
  RtmpCommand reply;
  reply.name = "_result";
  reply.transaction_id = cmd.transaction_id;
  reply.command_object = AmfValue(AmfNull{});
  reply.arguments.emplace_back(static_cast<double>(sid));
  queue(command_message(reply, 0), kCsidCommand);
  auto f = co_await flush();
  if (!f) co_return f;
  log.debug("Session {}: Created stream {}", id_, sid);
  co_return Result<void, RtmpError>{};
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::on_publish(const RtmpCommand& cmd, uint32_t msid) {
  StreamName s = split_stream_name(app_, cmd);
  stream_name_ = s.name;
  stream_path_ = s.path;
  log.info("Session {}: Publishing to '{}' with params {:?}", id_, stream_path_, ostrivel::sdk::mask_query_arguments(s.query));
  // A signature asked for both before and after the check is one the publish proved.
  const bool sign_asked = manager_->publish_sign_required("rtmp");
  auto auth = manager_->check_stream_auth_sign("rtmp", stream_path_,
                                               s.query.empty() ? std::nullopt : std::optional<std::string_view>(s.query), true);
  if (!auth) co_return Err{RtmpError::from_media_error(auth.error().to_string())};
  const bool credentialed = sign_asked && manager_->publish_sign_required("rtmp");
  // A second publish in one session gives its earlier stream back first.
  if (publisher_) {
    std::string earlier = publisher_->read()->stream_path();
    publisher_.reset();
    manager_->unpublish(earlier);
  }
  // The stop has begun: the publish is refused as the stop's own end, not as a fault.
  if (ostrivel::sdk::server_stopping()) {
    if (client_lines().first(address_of(socket_), "publish at the stop"))
      log.info("Session {}: Publish refused, the server is stopping", id_);
    co_return Err{RtmpError::connection_closed()};
  }
  auto pub = manager_->publish_as_plugin(stream_path_, "rtmp");
  if (!pub && ostrivel::sdk::server_stopping()) {
    // The signal came between the check above and the publish.
    if (client_lines().first(address_of(socket_), "publish at the stop"))
      log.info("Session {}: Publish refused, the server is stopping", id_);
    co_return Err{RtmpError::connection_closed()};
  }
  if (!pub) {
    if (client_lines().first(address_of(socket_), "publisher not created"))
      log.error("Session {}: Failed to create publisher: {}", id_, pub.error().to_string());
    co_return Err{RtmpError::stream_already_exists(stream_path_)};
  }
  {
    auto w = (*pub)->write();
    w->set_plugin_name("rtmp");
    w->set_publisher_type("rtmp");
    w->set_source(address_of(socket_), credentialed);
    if (!s.query.empty()) {
      auto args = ostrivel::sdk::parse_stream_path_args(s.requested);
      std::map<std::string, std::string> meta(args.args.begin(), args.args.end());
      w->replace_meta(std::move(meta));
    }
    w->add_video_track();
    w->add_audio_track();
  }
  publisher_ = *pub;
  if (loop_load_ && !publisher_load_) {
    loop_load_->fetch_add(kPublisherLoad - 1, std::memory_order_relaxed);
    publisher_load_ = true;
  }
  state_ = SessionState::Publishing;
  queue(stream_begin_message(msid), kCsidControl);
  queue(command_message(status_command("NetStream.Publish.Start", stream_name_ + " is now published."), msid),
        kCsidCommand);
  co_return co_await flush();
}

Result<void, RtmpError> RtmpSession::on_audio(const RtmpMessage& msg) {
  return publish_audio_message(publisher_, msg.payload, msg.timestamp);
}

Result<void, RtmpError> RtmpSession::on_video(const RtmpMessage& msg) {
  return publish_video_message(publisher_, msg.payload, msg.timestamp);
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::on_play(const RtmpCommand& cmd, uint32_t msid) {
  StreamName s = split_stream_name(app_, cmd);
  stream_name_ = s.name;
  stream_path_ = s.path;
  log.info("Session {}: Playing '{}' with params {:?}", id_, stream_path_, ostrivel::sdk::mask_query_arguments(s.query));
  auto auth = manager_->check_stream_auth_sign("rtmp", stream_path_,
                                               s.query.empty() ? std::nullopt : std::optional<std::string_view>(s.query), false);
  if (!auth) co_return Err{RtmpError::from_media_error(auth.error().to_string())};
  auto op = manager_->subscribe_async(stream_path_, subscribe_options());
  // Nothing reads the connection while the player waits for its stream: a peer that leaves
  // meanwhile is seen at once, not when the wait ends.
  ostrivel::async::HangupWatch watch(*socket_);
  // Nothing plays to it until its stream is there: while it waits (for a stream nobody publishes
  // yet, up to the wait's end) it may give way as a connection that neither plays nor publishes.
  if (!std::exchange(quiet_, true) && idle_) idle_();
  auto sub = co_await std::move(op);
  if (std::exchange(quiet_, false) && first_message_) first_message_();
  if (watch.stop()) {
    if (sub) manager_->unsubscribe(stream_path_, **sub);
    co_return Err{RtmpError::connection_closed()};
  }
  if (!sub && (aborted_ || ostrivel::sdk::server_stopping())) {
    log.info("Session {}: Subscriber stopped", id_);  // the wait was ended by the stop
    co_return Err{RtmpError::connection_closed()};
  }
  if (!sub) {
    log.error("Session {}: Failed to subscribe: {}", id_, sub.error().to_string());
    co_return Err{RtmpError::stream_not_found(stream_path_)};
  }
  if (auto pub = manager_->get_publisher(stream_path_)) {
    auto r = pub->read();
    video_seq_header_ = r->video_seq_header();
    audio_seq_header_ = r->audio_seq_header();
  }
  subscriber_ = *sub;
  state_ = SessionState::Playing;
  queue(stream_begin_message(msid), kCsidControl);
  queue(command_message(status_command("NetStream.Play.Reset", "Playing and resetting " + stream_name_ + "."), msid),
        kCsidCommand);
  queue(command_message(status_command("NetStream.Play.Start", "Started playing " + stream_name_ + "."), msid),
        kCsidCommand);
  co_return co_await flush();
}

ostrivel::sdk::SubscribeOptions RtmpSession::subscribe_options() const {
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "rtmp";
  opts.buffer_time = Duration::from_millis(2000);
  opts.keyframe_wait = Duration::from_millis(30000);
  opts.video = true;
  opts.audio = true;
  opts.start_mode = 0;
  return opts;
}

void RtmpSession::poke_play() {
  if (play_wake_) play_wake_->cancel();
}

boost::asio::awaitable<Result<void, RtmpError>> RtmpSession::play_loop() {
  if (!subscriber_) co_return Err{RtmpError::protocol("No subscriber")};
  log.info("Session {}: Starting player loop for '{}'", id_, stream_path_);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The peer's messages are read beside the player (a pause, closeStream, acknowledgements,
  // pings): a paused player is kept and resumes, and one that leaves ends the play at once.
  reader_done_ = false;
  boost::asio::steady_timer wake(executor);
  play_wake_ = &wake;
  struct Unwake {
    boost::asio::steady_timer*& w;
    ~Unwake() { w = nullptr; }
  } unwake{play_wake_};
  boost::asio::co_spawn(executor, read_while_playing(), [this](std::exception_ptr) {
    reader_done_ = true;
    poke_play();
  });
  auto wait_poke = [&](Clock::time_point until) -> boost::asio::awaitable<void> {
    wake.expires_at(until);
    boost::system::error_code ignore;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignore));
  };

  Result<void, RtmpError> out{};
  Clock::time_point last_start = Clock::now();
  for (bool first = true;; first = false) {
    auto r = co_await play_once(first);
    if (!r) {
      out = Err{r.error()};
      break;
    }
    if (play_ends_ || peer_left_ || aborted_) break;
    if (!halted_for_pause_) {
      if (*r == PlayEnd::Stopped) {
        log.info("Session {}: Subscriber stopped", id_);
        break;
      }
      // The stream has really ended (a stream waiting for its publisher to come back keeps its
      // subscribers waiting): the player is told, librtmp-based players die of a write to a
      // reset connection otherwise.
      log.info("Session {}: Stream ended", id_);
      queue(stream_eof_message(1), kCsidControl);
      queue(command_message(status_command("NetStream.Play.UnpublishNotify", stream_name_ + " is now unpublished."), 1),
            kCsidCommand);
      queue(command_message(status_command("NetStream.Play.Stop", "Stopped playing " + stream_name_ + "."), 1),
            kCsidCommand);
      out = co_await flush();
      break;
    }
    // Paused: nothing of the stream is held for the peer meanwhile, and nothing times its
    // silence but the longest pause. Its replies still go out as it asks for them.
    if (subscriber_) {
      manager_->unsubscribe(stream_path_, *subscriber_);
      subscriber_.reset();
    }
    bool resumed = false;
    bool ended = false;
    while (!resumed && !ended) {
      for (;;) {
        if (!out_.empty()) {
          auto f = co_await flush();
          if (!f) {
            out = f;
            ended = true;
            break;
          }
          continue;
        }
        if (reader_done_ || play_ends_ || aborted_) {
          ended = true;
          break;
        }
        if (!paused_) {
          // Resumes are spaced: each sends the stream from its cached key frame on.
          const auto due = last_start + kResumeSpacing;
          if (Clock::now() >= due) break;
          co_await wait_poke(due);
          continue;
        }
        co_await wait_poke(Clock::time_point::max());
      }
      if (ended) break;
      // Resumed: the stream from its live edge, at the next key frame, as a new player starts.
      halted_for_pause_ = false;
      auto sub = co_await manager_->subscribe_async(stream_path_, subscribe_options());
      if (reader_done_ || play_ends_ || aborted_ || paused_) {
        if (sub) manager_->unsubscribe(stream_path_, **sub);
        halted_for_pause_ = true;  // paused again while it waited, or ended
        continue;
      }
      if (!sub) {
        log.info("Session {}: Stream ended", id_);
        queue(stream_eof_message(1), kCsidControl);
        queue(command_message(status_command("NetStream.Play.Stop", "Stopped playing " + stream_name_ + "."), 1),
              kCsidCommand);
        out = co_await flush();
        ended = true;
        break;
      }
      subscriber_ = *sub;
      resumed = true;
    }
    if (!resumed) break;
    if (auto pub = manager_->get_publisher(stream_path_)) {
      auto rd = pub->read();
      video_seq_header_ = rd->video_seq_header();
      audio_seq_header_ = rd->audio_seq_header();
    }
    if (first_message_) first_message_();  // playing again
    if (arm_watch_) arm_watch_(std::chrono::milliseconds(0));
    last_start = Clock::now();
    told_paused_ = false;
    queue(stream_begin_message(1), kCsidControl);
    queue(command_message(status_command("NetStream.Unpause.Notify", "Unpaused " + stream_name_ + "."), 1),
          kCsidCommand);
    log.debug("Session {}: Player resumed", id_);
  }
  // The reader ends before the session reads its connection for the close.
  play_ends_ = true;
  if (!reader_done_) {
    boost::system::error_code ignore;
    if (socket_->is_open()) socket_->cancel(ignore);
    while (!reader_done_) co_await wait_poke(Clock::time_point::max());
  }
  if (paused_ && Clock::now() - pause_began_ >= kLongestPause) {
    if (client_lines().first(address_of(socket_), "paused too long"))
      log.info("Session {}: Player paused for {} ms, closing", id_,
               std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPause).count());
    co_return Result<void, RtmpError>{};
  }
  if (peer_left_) {
    if (client_lines().first(address_of(socket_), "player left"))
      log.info("Session {}: Player left", id_);
    co_return Result<void, RtmpError>{};
  }
  // Closed from here (the server's stop, a place given up): the play's own end, said as before.
  if (aborted_ && !reader_closed_ && out) log.info("Session {}: Subscriber stopped", id_);
  co_return out;
}

boost::asio::awaitable<Result<PlayEnd, RtmpError>> RtmpSession::play_once(bool first) {
  if (first) {
    std::vector<uint8_t> meta;
    (void)amf_encode(meta, AmfValue("onMetaData"));
    (void)amf_encode(meta, AmfValue(AmfEcmaArray{}));
    queue(RtmpMessage{Bytes(std::move(meta)), 0, 1, MessageTypeId::DataAmf0}, kCsidData);
  } else {
    // The frames went out on these chunk streams with full headers of their own: the headers
    // sent again must not be taken against what the writer sent there before.
    writer_.forget(kCsidVideo);
    writer_.forget(kCsidAudio);
  }
  // The audio sequence header as the frames flag theirs, stamped `ts`; none for codecs that have none.
  auto audio_header = [&](uint32_t ts) -> std::optional<RtmpMessage> {
    if (!audio_seq_header_ || audio_seq_header_->empty()) return std::nullopt;
    uint8_t fmt = (*audio_seq_header_)[0] >> 4;
    if (fmt == 10 && (*audio_seq_header_)[0] != 0xAF) {
      // Same flags as the frames carry (see AVFrame::flv_audio_tag_body).
      auto v = audio_seq_header_->to_vector();
      v[0] = 0xAF;
      audio_seq_header_ = Bytes(std::move(v));
    }
    if (fmt == 2 || fmt == 7 || fmt == 8 || fmt == 10)
      return RtmpMessage{*audio_seq_header_, ts, 1, MessageTypeId::Audio};
    return std::nullopt;
  };
  if (video_seq_header_) queue(RtmpMessage{*video_seq_header_, 0, 1, MessageTypeId::Video}, kCsidVideo);
  if (auto a = audio_header(0)) queue(*a, kCsidAudio);
  auto f = co_await flush();
  if (!f) co_return Err{f.error()};

  RtmpPlayer player(subscriber_, *socket_, writer_.chunk_size(), id_, stream_path_,
                    std::chrono::milliseconds(limits_.read_timeout_ms));
  // A player that joined between the publish and the publisher's sequence headers gets them
  // before the first frames that need them: a decoder fed frames without them fails.
  player.expect_late_headers(!video_seq_header_, !audio_seq_header_, [&](bool video, bool aac, uint32_t ts) {
    std::vector<uint8_t> bytes;
    if (auto pub = manager_->get_publisher(stream_path_)) {
      auto r = pub->read();
      // Asked for a header missing so far or for the stream's current one (its configuration
      // changed under a kept player), at the timestamp of the frame it goes before. The player's
      // frames went out with full headers of their own on these chunk streams: nothing here is
      // written against what the writer sent before, so each header carries `ts` whole.
      if (video && (video_seq_header_ = r->video_seq_header())) {
        writer_.forget(kCsidVideo);
        encode_rtmp_message(writer_, bytes, RtmpMessage{*video_seq_header_, ts, 1, MessageTypeId::Video}, kCsidVideo);
      }
      if (aac && (audio_seq_header_ = r->audio_seq_header())) {
        writer_.forget(kCsidAudio);
        if (auto a = audio_header(ts)) encode_rtmp_message(writer_, bytes, *a, kCsidAudio);
      }
    }
    LateHeaders out;
    out.video = video_seq_header_.has_value();
    out.audio = audio_seq_header_.has_value();
    if (!bytes.empty()) out.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return out;
  });
  player.send_replies_from(&out_);
  if (busy_for_) player.on_taking(busy_for_);
  // Paused before this run began (while its headers went out): it ends at once.
  if (halted_for_pause_) player.halt();
  player_ = &player;
  struct Forget {
    RtmpPlayer*& p;
    ~Forget() { p = nullptr; }
  } forget{player_};
  auto r = co_await player.run();
  player_ = nullptr;
  if (halted_for_pause_ && !play_ends_ && !peer_left_ && !aborted_) {
    // What was written in part (and the pause's answer) goes out whole before anything else: a
    // write cut short by the pause is not a stall, and a paused peer is timed only by the
    // longest pause.
    if (!r && !r.error().is_timed_out()) co_return Err{r.error()};
    const auto limit = paused_ ? std::chrono::milliseconds(0) : std::chrono::milliseconds(limits_.read_timeout_ms);
    if (auto ec = co_await player.finish(limit)) co_return Err{RtmpError::io(ec)};
    co_return PlayEnd::Stopped;
  }
  if (!r) co_return Err{r.error()};
  co_return *r;
}

boost::asio::awaitable<void> RtmpSession::read_while_playing() {
  const std::string from = address_of(socket_);
  while (!play_ends_) {
    auto m = reader_.poll(in_);
    if (!m) {
      // Past the reader's bounds (a message larger than allowed, too many chunk streams): the
      // same end as before the play.
      if (client_lines().first(from, m.error().to_string()))
        log.warn("Session {}: Error handling message: {}", id_, m.error().to_string());
      reader_.drop_in_assembly();
      reader_closed_ = true;
      play_ends_ = true;
      abort();
      break;
    }
    if (m->has_value()) {
      if (!on_player_message(**m)) break;
      if (out_.size() > kMaxPendingReplies) {
        // It asks for replies (pings, acknowledgements) faster than it takes them.
        if (client_lines().first(from, "replies not taken"))
          log.info("Session {}: Player takes none of its replies, closing", id_);
        reader_closed_ = true;
        play_ends_ = true;
        abort();
        break;
      }
      if (!out_.empty()) {
        if (player_) player_->replies_waiting();
        else poke_play();
      }
      continue;
    }
    // Nothing complete: the read buffer is given back while it is empty, so an idle player holds
    // no receive buffer of ours.
    if (in_.size() == 0) in_ = InputBuffer();
    boost::system::error_code ec;
    co_await socket_->async_wait(boost::asio::ip::tcp::socket::wait_read,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (play_ends_) break;
    if (ec) {
      // The longest pause passed (the session's deadline cancels the wait), or the connection
      // was closed from here.
      play_ends_ = true;
      abort();
      break;
    }
    constexpr std::size_t kReadSize = 4096;
    const ssize_t n = ::recv(socket_->native_handle(), in_.prepare(kReadSize), kReadSize, MSG_DONTWAIT);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The peer closed or reset its connection: the play ends now, whatever it waits on.
    peer_left_ = true;
    abort();
    break;
  }
}

bool RtmpSession::on_player_message(const RtmpMessage& msg) {
  const Bytes& p = msg.payload;
  bytes_received_ += static_cast<uint32_t>(p.size());
  if (bytes_received_ - last_acked_ >= window_ack_size_) {
    queue(acknowledgement_message(bytes_received_), kCsidControl);
    last_acked_ = bytes_received_;
  }
  switch (msg.message_type.type_id()) {
    case static_cast<uint8_t>(MessageTypeId::SetChunkSize): {
      if (p.size() < 4 || !reader_.set_chunk_size(be32(p))) {
        reader_closed_ = true;
        play_ends_ = true;
        abort();
        return false;
      }
      return true;
    }
    case static_cast<uint8_t>(MessageTypeId::WindowAckSize):
      if (p.size() >= 4) window_ack_size_ = be32(p);
      return true;
    case static_cast<uint8_t>(MessageTypeId::UserControl):
      // A ping request is answered with its own timestamp; other events (the buffer length a
      // player sets) ask for nothing.
      if (p.size() >= 6 && p[0] == 0 && p[1] == 6) {
        std::vector<uint8_t> b = {0, 7, p[2], p[3], p[4], p[5]};
        RtmpMessage pong;
        pong.payload = Bytes(std::move(b));
        pong.message_type = MessageTypeId::UserControl;
        queue(pong, kCsidControl);
      }
      return true;
    case static_cast<uint8_t>(MessageTypeId::CommandAmf0):
    case static_cast<uint8_t>(MessageTypeId::CommandAmf3): {
      std::span<const uint8_t> body = p.span();
      if (msg.message_type == MessageTypeId::CommandAmf3 && !body.empty()) body = body.subspan(1);
      auto cmd = RtmpCommand::parse(body);
      if (!cmd) return true;  // a command it cannot read asks for nothing a player needs
      log.debug("Session {}: Command '{}' (txn: {})", id_, cmd->name, txn_text(cmd->transaction_id));
      if (cmd->name == "pause") {
        const bool* flag = !cmd->arguments.empty() ? cmd->arguments[0].boolean() : nullptr;
        if (flag) on_pause(*flag);
        return true;
      }
      if (cmd->name == "closeStream" || cmd->name == "deleteStream") {
        if (cmd->name == "deleteStream") log.info("Session {}: Delete stream '{}'", id_, stream_path_);
        // The play ends now; the peer closes the connection itself.
        play_ends_ = true;
        peer_ends_ = true;
        if (player_) player_->halt();
        if (subscriber_) subscriber_->stop();
        poke_play();
        return false;
      }
      return true;
    }
    default:
      // Media or data from a player is dropped.
      return true;
  }
}

void RtmpSession::on_pause(bool pause) {
  if (pause == paused_) return;  // said again: nothing changes, nothing is answered
  paused_ = pause;
  if (!pause) {
    poke_play();
    return;
  }
  log.debug("Session {}: Player paused", id_);
  pause_began_ = Clock::now();
  halted_for_pause_ = true;
  if (player_) player_->halt();
  if (subscriber_) subscriber_->stop();
  // Told once per pause it was told of a resume: toggling while a resume waits adds nothing.
  if (!told_paused_) {
    told_paused_ = true;
    queue(stream_eof_message(1), kCsidControl);
    queue(command_message(status_command("NetStream.Pause.Notify", "Paused " + stream_name_ + "."), 1), kCsidCommand);
  }
  // A paused player plays nothing: at a full door it may give way; it is kept up to the longest
  // pause otherwise.
  if (idle_) idle_();
  if (arm_watch_) arm_watch_(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPause));
  poke_play();
}

boost::asio::awaitable<void> RtmpSession::shutdown_gracefully(bool peer_closes_first) {
  if (!socket_ || !socket_->is_open()) co_return;
  // Closing with unread bytes would reset the connection and lose what is still in flight to
  // the peer, so what the peer sends is read and dropped until it closes its side. A publisher
  // that has sent FCUnpublish still sends deleteStream and closes by itself (and takes an early
  // end as an error); a player is told the end first and then sees the half-close.
  boost::system::error_code ec;
  if (!peer_closes_first) socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec) {
    co_await socket_->async_read_some(boost::asio::buffer(sink), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (peer_closes_first) socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void RtmpSession::abort() {
  aborted_ = true;
  // Out of its loop's pass first: the pass must never write to a closed descriptor.
  if (player_) player_->abort();
  boost::system::error_code ec;
  if (socket_) socket_->close(ec);
  // A player waits for frames, and a stream waiting for its publisher to come back sends none,
  // so closing the socket alone would leave it waiting; a paused one waits for its resume.
  if (subscriber_) subscriber_->stop();
  poke_play();
}

void RtmpSession::close() {
  if (subscriber_) {
    manager_->unsubscribe(stream_path_, *subscriber_);
    subscriber_.reset();
  }
  if (publisher_) {
    std::string path = publisher_->read()->stream_path();
    // A stream stopped from outside may have a new publisher by now: that one is not ours to end.
    if (manager_->get_publisher(path) == publisher_) manager_->unpublish(path);
    publisher_.reset();
  }
  state_ = SessionState::Closed;
}

}  // namespace plugin_rtmp
