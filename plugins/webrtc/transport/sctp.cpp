/*
 * Runs WebRTC data channels over usrsctp, with DTLS as the carrier. Packets from the peer enter
 * through receive, and usrsctp answers through C callbacks that look up the association by a
 * numeric id and post the work to its executor. There on_data joins fragments and sorts them into
 * notifications, channel opens and acks, and user messages, which reach the listener as channel
 * events. Outgoing messages go from a channel through send_message into usrsctp, whose packets
 * come back out through conn_output to the send_ callback. An association is created, started once
 * with its ports, and closed; its mu_ guards the socket, the state flags and the channel map.
 */
#include "transport/sctp.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "base/log.hpp"

namespace plugin_webrtc::transport {

namespace asio = boost::asio;

namespace {

const ostrivel::Logger log{"plugin_webrtc::transport"};

// SCTP packets ride in DTLS records inside 1200-byte datagrams; leave room for the record header,
// nonce and tag of any cipher we negotiate.
constexpr std::uint32_t kSctpMtu = 1150;
// Stream ids run from 0 to 1023 in both directions; create_channel and on_dcep refuse anything
// above.
constexpr std::uint16_t kStreams = 1024;
// Messages buffered for a channel nobody listens to (yet), by count and by bytes, so that a peer
// writing to a channel we never read costs little; Open and Closed are always kept.
constexpr std::size_t kMaxPendingMessages = 64;
constexpr std::size_t kMaxPendingBytes = 64 * 1024;
// Channels made before the association came up announce themselves this long after it did. Some
// peers (aiortc among them) pick the parity of their stream ids by ICE role rather than DTLS role
// and open their own channels at once; waiting lets us see their ids first and step aside, where
// sending at once would have both sides open the same stream.
constexpr std::chrono::milliseconds kOpenSettle{500};

// DCEP channel types.
constexpr std::uint8_t kReliable = 0x00, kPartialRexmit = 0x01, kPartialTimed = 0x02, kUnorderedBit = 0x80;

// Writes the high byte first, the network order DCEP uses: 0x0123 becomes 01 23.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v >> 16));
  put16(s, static_cast<std::uint16_t>(v & 0xffff));
}
// The casts through unsigned char matter where char is signed: a byte of 0xff would otherwise
// widen to a negative number and spoil the high bits. There is no bounds check, so the caller must
// have made sure that at + 1 is inside.
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
std::uint32_t get32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(s, at)) << 16) | get16(s, at + 2);
}

// Declared ahead because SctpStack and create() pass these to usrsctp, while their bodies need
// SctpStack complete.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
int receive_cb(struct socket*, union sctp_sockstore, void* data, std::size_t len, struct sctp_rcvinfo info, int flags,
               void* ulp_info);

}  // namespace

// Builds a 12-byte header followed by the label and the protocol. An unordered channel with three
// retransmissions gets type 0x81 and reliability 3. If both limits are set, the retransmission
// count wins, as it does in send_message.
std::string encode_dcep_open(const DataChannelOptions& o) {
  std::uint8_t type = kReliable;
  std::uint32_t reliability = 0;
  if (o.max_retransmits) {
    type = kPartialRexmit;
    reliability = *o.max_retransmits;
  } else if (o.max_packet_life_time_ms) {
    type = kPartialTimed;
    reliability = *o.max_packet_life_time_ms;
  }
  if (!o.ordered) type |= kUnorderedBit;
  std::string s;
  s.push_back(static_cast<char>(kDcepOpen));
  s.push_back(static_cast<char>(type));
  put16(s, 0);  // priority: the default
  put32(s, reliability);
  put16(s, static_cast<std::uint16_t>(o.label.size()));
  put16(s, static_cast<std::uint16_t>(o.protocol.size()));
  s += o.label;
  s += o.protocol;
  return s;
}

// Checks the fixed 12 bytes before reading any field, then that both names fit: a label of 4 bytes
// and an empty protocol need 16. Bytes after the names are ignored.
ostrivel::Result<DataChannelOptions, std::string> parse_dcep_open(std::string_view m) {
  if (m.size() < 12) return ostrivel::Err{std::string("open message too short")};
  if (static_cast<std::uint8_t>(m[0]) != kDcepOpen) return ostrivel::Err{std::string("not an open message")};
  auto type = static_cast<std::uint8_t>(m[1]);
  // The two priority bytes at offset 2 are skipped; reliability sits at 4 and the name lengths at
  // 8 and 10.
  std::uint32_t reliability = get32(m, 4);
  std::size_t label_len = get16(m, 8), protocol_len = get16(m, 10);
  if (m.size() < 12 + label_len + protocol_len) return ostrivel::Err{std::string("open message truncated")};
  // Every channel keeps its names for its life, and a peer may open a thousand channels.
  if (label_len > kMaxDataChannelName || protocol_len > kMaxDataChannelName)
    return ostrivel::Err{std::string("open message names too long")};
  DataChannelOptions o;
  o.ordered = (type & kUnorderedBit) == 0;
  // The top bit only says unordered, so it is masked off first: 0x82 is a timed channel without
  // ordering.
  switch (type & ~kUnorderedBit) {
    case kReliable: break;
    // The wire has 32 bits and the option 16, so 70000 becomes 65535 instead of wrapping to 4464.
    case kPartialRexmit: o.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(reliability, 0xffff)); break;
    case kPartialTimed:
      o.max_packet_life_time_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(reliability, 0xffff));
      break;
    default: return ostrivel::Err{fmt::format("unknown channel type {}", type)};
  }
  o.label = std::string(m.substr(12, label_len));
  o.protocol = std::string(m.substr(12 + label_len, protocol_len));
  return o;
}

// ---- the process-wide usrsctp stack ------------------------------------------------------------

// usrsctp is one stack per process. It runs without threads of its own (no raw sockets, no
// timer thread it starts by itself): one ticker thread drives its timers while any association
// lives. Whatever usrsctp hands over on its threads is posted to the owning association's
// executor; nothing here takes an association lock inside a usrsctp callback.
struct SctpStack {
  // What a callback needs to reach an association. The pointer is weak so that being registered
  // does not keep the association alive, and the executor is stored beside it so that work can be
  // posted without locking the association first.
  struct Entry {
    asio::any_io_executor ex;
    std::weak_ptr<SctpAssociation> assoc;
  };

  // Live associations share one stack, and with it one ticker. When the last one lets go, the
  // ticker stops; the next call starts a new one, while usrsctp itself stays initialised and is
  // set up only once. The lock keeps two simultaneous first callers from starting two tickers.
  static std::shared_ptr<SctpStack> acquire() {
    static std::mutex m;
    static std::weak_ptr<SctpStack> current;
    std::lock_guard lk(m);
    if (auto s = current.lock()) return s;
    static std::once_flag init;
    std::call_once(init, [] {
      // Port 0 leaves UDP encapsulation off; outgoing packets are given to conn_output instead of
      // a network socket.
      usrsctp_init_nothreads(0, conn_output, nullptr);
      // ECN marks live in the IP header, which cannot be seen from inside DTLS.
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // Browsers expect stream resets for channel close and partial reliability.
      usrsctp_sysctl_set_sctp_reconfig_enable(1);
      usrsctp_sysctl_set_sctp_pr_enable(1);
    });
    auto s = std::make_shared<SctpStack>();
    current = s;
    return s;
  }

  SctpStack() {
    ticker_ = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      std::unique_lock lk(mu_);
      while (!stop_) {
        cv_.wait_for(lk, std::chrono::milliseconds(10), [this] { return stop_; });
        if (stop_) break;
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        if (ms.count() <= 0) continue;
        // Advances by the whole milliseconds reported rather than to `now`, so the fraction
        // carries over: after 10.7 ms usrsctp is told 10, and 0.7 counts towards the next tick.
        last += ms;
        // Running the timers can send packets and call back into this code; mu_ is released so
        // that the destructor can set stop_ meanwhile.
        lk.unlock();
        usrsctp_handle_timers(static_cast<std::uint32_t>(ms.count()));
        lk.lock();
      }
    });
  }
  // stop_ is set under the lock so that the ticker cannot miss it between its check and its wait.
  // The join comes last because the thread uses the members of this object.
  ~SctpStack() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ticker_.join();
  }

  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  // Maps the ids given to usrsctp in place of pointers. An id is not used twice, so a callback
  // that comes after its association is gone finds no entry instead of a dangling address.
  static std::unordered_map<std::uintptr_t, Entry>& registry() {
    static auto* r = new std::unordered_map<std::uintptr_t, Entry>();  // outlives every association
    return *r;
  }
  static std::uintptr_t add(Entry e) {
    // Starts at 1 because close() reads an address_ of 0 as never registered. It is guarded by the
    // registry lock, like the map.
    static std::uintptr_t next = 1;
    std::lock_guard lk(registry_mutex());
    std::uintptr_t id = next++;
    registry().emplace(id, std::move(e));
    return id;
  }
  static void remove(std::uintptr_t id) {
    std::lock_guard lk(registry_mutex());
    registry().erase(id);
  }
  // Returns a copy so that the caller can post to the executor after the registry lock is
  // released.
  static std::optional<Entry> find(std::uintptr_t id) {
    std::lock_guard lk(registry_mutex());
    auto it = registry().find(id);
    if (it == registry().end()) return std::nullopt;
    return it->second;
  }

  // Posts instead of calling send_ directly: usrsctp may be producing this packet inside a call
  // made with the association's mu_ held, as in send_message. If the association has gone by the
  // time the handler runs, the packet is dropped.
  static void outgoing(std::uintptr_t id, std::string packet) {
    auto e = find(id);
    if (!e) return;
    asio::post(e->ex, [weak = e->assoc, packet = std::move(packet)] {
      auto a = weak.lock();
      if (a && a->send_) a->send_(packet);
    });
  }
  // Carries received data, or the end of the socket, to the association's executor. All parsing
  // and reassembly happens there, which is why partial_ needs no lock of its own.
  static void incoming(std::uintptr_t id, bool eof, std::uint16_t sid, std::uint32_t ppid, int flags, std::string data) {
    auto e = find(id);
    if (!e) return;
    asio::post(e->ex, [weak = e->assoc, eof, sid, ppid, flags, data = std::move(data)]() mutable {
      auto a = weak.lock();
      if (!a) return;
      if (eof) {
        {
          // Held only for the flag, since close_all_channels takes mu_ itself.
          std::lock_guard lk(a->mu_);
          a->up_ = false;
        }
        a->close_all_channels();
        return;
      }
      a->on_data(sid, ppid, flags, std::move(data));
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread ticker_;
};

namespace {

// `addr` is the registry id and not a real address. The buffer is copied because the packet is
// sent later, after this call has returned. It reports success even when no association is found;
// to SCTP that looks like a packet lost on the way.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  SctpStack::outgoing(reinterpret_cast<std::uintptr_t>(addr), std::string(static_cast<const char*>(buffer), length));
  return 0;
}

int receive_cb(struct socket*, union sctp_sockstore, void* data, std::size_t len, struct sctp_rcvinfo info, int flags,
               void* ulp_info) {
  auto id = reinterpret_cast<std::uintptr_t>(ulp_info);
  // Null data marks the end of the socket and not an empty message.
  if (!data) {
    SctpStack::incoming(id, true, 0, 0, 0, {});
    return 1;
  }
  std::string bytes(static_cast<const char*>(data), len);
  std::free(data);  // usrsctp hands the buffer over
  SctpStack::incoming(id, false, info.rcv_sid, ntohl(info.rcv_ppid), flags, std::move(bytes));
  return 1;
}

}  // namespace

// ---- one channel ----------------------------------------------------------------------------

class SctpChannel final : public DataChannel, public std::enable_shared_from_this<SctpChannel> {
 public:
  // The association's map owns the channel, so the channel points back weakly; two strong pointers
  // would keep each other alive. Listener events go through `ex`, whichever thread caused them.
  SctpChannel(std::weak_ptr<SctpAssociation> assoc, asio::any_io_executor ex, DataChannelOptions o, std::uint16_t sid)
      : assoc_(std::move(assoc)), ex_(std::move(ex)), opts_(std::move(o)), sid_(sid) {}

  std::string_view label() const override { return opts_.label; }
  std::optional<std::uint16_t> id() const override { return sid_.load(); }
  const DataChannelOptions& options() const { return opts_; }
  std::uint16_t sid() const { return sid_.load(); }
  // True the first time: a peer that opens channel after channel where ours would go moves it
  // each time, and only the first move is worth a line.
  bool move_to(std::uint16_t sid) {
    sid_ = sid;
    return !std::exchange(moved_, true);
  }

  ostrivel::Result<void, WebRtcError> send(std::string_view bytes, bool binary) override {
    if (closed_) return ostrivel::Err{WebRtcError::connection_closed()};
    if (bytes.size() > kMaxDataChannelMessage)
      return ostrivel::Err{WebRtcError::invalid_request(
          fmt::format("message of {} bytes is over the {} byte limit", bytes.size(), kMaxDataChannelMessage))};
    auto a = assoc_.lock();
    if (!a) return ostrivel::Err{WebRtcError::connection_closed()};
    // SCTP cannot carry a message without data, so an empty one travels as a single zero byte
    // under its own identifier, and on_message turns it back into an empty message. The explicit
    // length is needed because the text alone would give a length of zero.
    if (bytes.empty()) return a->send_message(*this, binary ? Ppid::BinaryEmpty : Ppid::StringEmpty, std::string_view("\0", 1));
    return a->send_message(*this, binary ? Ppid::Binary : Ppid::String, bytes);
  }

  void on_event(std::function<void(const Event&)> cb) override {
    // Set on the executor, so that events buffered so far come first and in order.
    asio::post(ex_, [self = shared_from_this(), cb = std::move(cb)]() mutable {
      std::vector<Event> queued;
      {
        std::lock_guard lk(self->mu_);
        // Installing the listener and taking the queue happen under one lock, so an event is
        // either in the queue or sees the new listener. The queue is delivered after unlocking
        // because the listener may call back into the channel. The order relies on the executor
        // running one handler at a time.
        self->cb_ = cb;
        queued.swap(self->pending_);
      }
      for (const auto& e : queued) self->deliver_now(cb, e);
    });
  }

  void close() override {
    // Shared with mark_closed: whichever comes first emits Closed, and the other does nothing. A
    // local close therefore gives one event even if the peer resets the stream at the same moment.
    if (closed_.exchange(true)) return;
    if (auto a = assoc_.lock()) a->reset_stream(sid_.load());
    emit({EventKind::Closed, {}});
  }

  // The association's side.
  bool open_sent = false;
  bool remote_spoke = false;  // after the peer's ack or first message, unordered sends are allowed
  // Can be called repeatedly, as an ack and early data may both arrive; only the first call emits
  // Open, and none is emitted once the channel is closed.
  void mark_open() {
    if (open_.exchange(true) || closed_) return;
    emit({EventKind::Open, {}});
  }
  void mark_closed() {
    if (closed_.exchange(true)) return;
    emit({EventKind::Closed, {}});
  }
  bool closed() const { return closed_; }
  void message(std::string data) {
    if (closed_) return;
    emit({EventKind::Message, std::move(data)});
  }

 private:
  // Posts the event and decides on the executor whether to deliver or to buffer it. Without a
  // listener, the 65th message is dropped, and so is one that would take the buffered bytes past
  // 64 KiB; a smaller one after it may still fit.
  void emit(Event e) {
    asio::post(ex_, [self = shared_from_this(), e = std::move(e)] {
      std::function<void(const Event&)> cb;
      {
        std::lock_guard lk(self->mu_);
        if (self->ended_) return;
        if (!self->cb_) {
          std::size_t messages = 0, bytes = e.data.size();
          for (const auto& p : self->pending_) {
            messages += p.kind == EventKind::Message;
            bytes += p.data.size();
          }
          if (e.kind != EventKind::Message || (messages < kMaxPendingMessages && bytes <= kMaxPendingBytes))
            self->pending_.push_back(e);
          return;
        }
        // Copied so that the listener runs without mu_ and can call on_event or close itself.
        cb = self->cb_;
      }
      self->deliver_now(cb, e);
    });
  }
  // `cb` must refer to a copy and not to cb_, since cb_ is cleared below while the caller's
  // function is still in use. ended_ is set before the call, so nothing is delivered after Closed.
  void deliver_now(const std::function<void(const Event&)>& cb, const Event& e) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      if (e.kind == EventKind::Closed) ended_ = true;
    }
    cb(e);
    if (e.kind == EventKind::Closed) {
      // The listener may hold what holds this channel; let it go once nothing more can come.
      std::lock_guard lk(mu_);
      cb_ = nullptr;
    }
  }

  std::weak_ptr<SctpAssociation> assoc_;
  asio::any_io_executor ex_;
  DataChannelOptions opts_;
  // Atomic because id() and close() read it without the association's lock, while on_dcep may move
  // the channel to another stream.
  std::atomic<std::uint16_t> sid_;
  bool moved_ = false;  // under the association's lock, as moves are
  std::atomic<bool> open_{false}, closed_{false};
  std::mutex mu_;
  std::function<void(const Event&)> cb_;
  std::vector<Event> pending_;
  bool ended_ = false;  // Closed delivered
};

// ---- the association ------------------------------------------------------------------------

SctpAssociation::SctpAssociation(asio::any_io_executor ex, bool dtls_client, Sender send)
    : ex_(std::move(ex)), dtls_client_(dtls_client), send_(std::move(send)), next_sid_(dtls_client ? 0 : 1) {}

// Builds the association and configures its socket without contacting the peer; start() does that.
// The registry entry and the usrsctp address come before the socket, whose callbacks identify the
// association by that id.
ostrivel::Result<std::shared_ptr<SctpAssociation>, WebRtcError> SctpAssociation::create(asio::any_io_executor executor,
                                                                                       bool dtls_client, Sender send) {
  std::shared_ptr<SctpAssociation> a(new SctpAssociation(std::move(executor), dtls_client, std::move(send)));
  a->stack_ = SctpStack::acquire();
  a->address_ = SctpStack::add({a->ex_, a});
  usrsctp_register_address(reinterpret_cast<void*>(a->address_));
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0,
                                    reinterpret_cast<void*>(a->address_));
  if (!s) return ostrivel::Err{WebRtcError::internal(fmt::format("SCTP socket: {}", std::strerror(errno)))};
  a->sock_ = s;
  // Returning the error drops the only strong reference, so the destructor runs close(), which
  // releases the socket and the registration. errno is read into the message before that cleanup
  // can change it.
  auto fail = [&](const char* what) -> ostrivel::Result<std::shared_ptr<SctpAssociation>, WebRtcError> {
    return ostrivel::Err{WebRtcError::internal(fmt::format("SCTP {}: {}", what, std::strerror(errno)))};
  };
  if (usrsctp_set_non_blocking(s, 1) < 0) return fail("non-blocking");
  // Closing aborts at once: the DTLS association under it is going away too.
  struct linger lg {1, 0};
  if (usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) return fail("linger");
  // Closing a channel is a stream reset, and usrsctp accepts the request in reset_stream only
  // after it has been enabled here.
  struct sctp_assoc_value reset {SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ};
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) < 0) return fail("stream reset");
  int on = 1;
  // Sends small messages at once instead of collecting them into fuller packets.
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) < 0) return fail("nodelay");
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) < 0) return fail("rcvinfo");
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) < 0) return fail("initmsg");
  // Notifications arrive through receive_cb like data, marked with MSG_NOTIFICATION. Without
  // association changes up_ would never be set, and without stream resets a channel closed by the
  // peer would stay open here.
  for (int type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = static_cast<std::uint16_t>(type);
    ev.se_on = 1;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) < 0) return fail("events");
  }
  return a;
}

SctpAssociation::~SctpAssociation() { close(); }

// Connects without listening. When both ends do so, SCTP merges the crossing handshakes into one
// association, so neither side needs a server role. Success only means that the handshake has
// begun; on_notification reports when the association is up.
ostrivel::Result<void, WebRtcError> SctpAssociation::start(std::uint16_t local_port, std::uint16_t remote_port) {
  std::lock_guard lk(mu_);
  if (closed_ || !sock_) return ostrivel::Err{WebRtcError::connection_closed()};
  if (started_) return {};
  started_ = true;
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = reinterpret_cast<void*>(address_);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0)
    return ostrivel::Err{WebRtcError::internal(fmt::format("SCTP bind: {}", std::strerror(errno)))};
  // The copy keeps the same id as the address, since usrsctp uses it to route packets in both
  // directions; only the port differs.
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  // The socket does not block, so EINPROGRESS is the normal answer.
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
    return ostrivel::Err{WebRtcError::internal(fmt::format("SCTP connect: {}", std::strerror(errno)))};
  // Path MTU discovery cannot see through DTLS; the size is fixed.
  struct sctp_paddrparams pp {};
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kSctpMtu;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) < 0)
    log.debug("SCTP path MTU not set: {}", std::strerror(errno));
  return {};
}

void SctpAssociation::receive(std::string_view packet) {
  {
    std::lock_guard lk(mu_);
    // Packets that come before start() or after close() are dropped. An early handshake packet
    // costs only time, because the peer sends it again.
    if (closed_ || !started_) return;
  }
  usrsctp_conninput(reinterpret_cast<void*>(address_), packet.data(), packet.size(), 0);
}

bool SctpAssociation::established() const {
  std::lock_guard lk(mu_);
  return up_;
}

// Reserves a stream id and adds the channel to the map; the channel is usually not open yet when
// this returns. Before the association is up nothing is sent, and on_notification announces the
// channel later. Afterwards the open message goes out at once.
ostrivel::Result<std::shared_ptr<DataChannel>, WebRtcError> SctpAssociation::create_channel(const DataChannelOptions& o) {
  std::shared_ptr<SctpChannel> ch;
  bool open_now = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ostrivel::Err{WebRtcError::connection_closed()};
    std::uint16_t sid;
    // Both sides agreed on this id beforehand, so it is taken as given or refused, never replaced
    // by another.
    if (o.negotiated_id) {
      sid = *o.negotiated_id;
      if (sid >= kStreams || channels_.contains(sid))
        return ostrivel::Err{WebRtcError::invalid_request(fmt::format("stream id {} is not free", sid))};
    } else {
      while (next_sid_ < kStreams && channels_.contains(next_sid_)) next_sid_ += 2;
      // The DTLS client uses 0, 2, 4 and so on, the server 1, 3, 5. The counter only moves up, so
      // ids of closed channels are not chosen again and one side has at most 512 to pick from.
      if (next_sid_ >= kStreams) return ostrivel::Err{WebRtcError::internal("no free SCTP stream id")};
      sid = next_sid_;
      next_sid_ += 2;
    }
    ch = std::make_shared<SctpChannel>(weak_from_this(), ex_, o, sid);
    channels_.emplace(sid, ch);
    if (up_) {
      if (o.negotiated_id) open_now = true;
      else send_open(*ch);
    }
  }
  // A negotiated channel exchanges no open and ack, so there is nothing to wait for.
  if (open_now) ch->mark_open();
  return std::shared_ptr<DataChannel>(ch);
}

// Set this before the association comes up: a channel the peer opens while no callback is set is
// accepted and acknowledged but not announced later. close() lets go of the callback and whatever
// it captured.
void SctpAssociation::on_remote_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  std::lock_guard lk(mu_);
  remote_cb_ = std::move(cb);
}

// Called with mu_ held.
void SctpAssociation::send_open(SctpChannel& ch) {
  // Set whether or not the send succeeds. From here on the id counts as announced, and on_dcep no
  // longer moves the channel aside for an open from the peer.
  ch.open_sent = true;
  std::string open = encode_dcep_open(ch.options());
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = ch.sid();
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(Ppid::Dcep));
  if (usrsctp_sendv(sock_, open.data(), open.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0)
    log.info("Data channel '{}' open not sent: {}", ch.label(), std::strerror(errno));
}

ostrivel::Result<void, WebRtcError> SctpAssociation::send_message(const SctpChannel& ch, Ppid ppid, std::string_view data) {
  std::lock_guard lk(mu_);
  if (closed_ || !sock_) return ostrivel::Err{WebRtcError::connection_closed()};
  if (!up_ || !ch.open_sent) return ostrivel::Err{WebRtcError::invalid_request("data channel is not open yet")};
  const auto& o = ch.options();
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = ch.sid();
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(ppid));
  // Until the peer has acknowledged the open, everything stays ordered behind it.
  if (!o.ordered && ch.remote_spoke) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  // Partial reliability is set on each message and not once for the stream, so the limit from the
  // options is repeated with every send.
  if (o.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *o.max_retransmits;
  } else if (o.max_packet_life_time_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *o.max_packet_life_time_ms;
  }
  // The socket does not block, so a full send buffer also ends here as an error; the message is
  // not queued, and the caller has to try again.
  if (usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0)
    return ostrivel::Err{WebRtcError::io(fmt::format("data channel send: {}", std::strerror(errno)))};
  return {};
}

void SctpAssociation::reset_stream(std::uint16_t sid) {
  std::lock_guard lk(mu_);
  // Removed first, so that data still arriving on the stream finds no channel. Without a live
  // association there is nobody to tell, and the removal is all that happens.
  channels_.erase(sid);
  if (!sock_ || !up_) return;
  // The struct ends in an open array of ids, so room for one id is added behind it. Words of 32
  // bits keep the alignment: with an 8-byte struct, (8 + 2 + 3) / 4 + 1 gives 4 words, or 16
  // bytes.
  std::vector<std::uint32_t> storage((sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t) + 3) / 4 + 1, 0);
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(storage.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                         static_cast<socklen_t>(sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t))) < 0)
    log.debug("SCTP stream {} reset not sent: {}", sid, std::strerror(errno));
}

// Joins fragments until MSG_EOR and passes on the whole message. One that arrives in a single
// piece goes through without being added to partial_.
void SctpAssociation::on_data(std::uint16_t sid, std::uint32_t ppid, int flags, std::string data) {
  if (!(flags & MSG_EOR)) {
    // Only a fragment of a message; the rest follows, MSG_EOR marking its end.
    if (partial_.size() + data.size() > kMaxDataChannelMessage) {
      partial_.clear();
      // Stays set until the end of the message, so that the remaining fragments are thrown away
      // too and are not taken for the start of a new message.
      partial_dropping_ = true;
    } else if (!partial_dropping_) {
      partial_ += data;
    }
    return;
  }
  if (partial_dropping_ || partial_.size() + data.size() > kMaxDataChannelMessage) {
    log.debug("SCTP message over {} bytes on stream {} dropped", kMaxDataChannelMessage, sid);
    partial_.clear();
    partial_dropping_ = false;
    return;
  }
  if (!partial_.empty()) {
    partial_ += data;
    data = std::move(partial_);
    partial_.clear();
  }
  // Tested after the joining, so a notification that came in pieces is complete before it is read.
  if (flags & MSG_NOTIFICATION) {
    on_notification(data);
    return;
  }
  on_message(sid, static_cast<Ppid>(ppid), std::move(data));
}

void SctpAssociation::on_notification(const std::string& bytes) {
  if (bytes.size() < sizeof(sctp_notification::sn_header)) return;
  union sctp_notification n {};
  // Copied into a zeroed union because the string has no suitable alignment and may be shorter
  // than the largest notification; fields that were not sent read as zero.
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  if (n.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
    switch (n.sn_assoc_change.sac_state) {
      case SCTP_COMM_UP: {
        std::vector<std::shared_ptr<SctpChannel>> negotiated;
        bool waiting = false;
        {
          std::lock_guard lk(mu_);
          // A repeated notice must not start a second timer.
          if (closed_ || up_) return;
          up_ = true;
          for (auto& [sid, ch] : channels_) {
            // Negotiated channels can open now, while the others first wait for kOpenSettle so
            // that a peer's open can claim its id.
            if (ch->options().negotiated_id) negotiated.push_back(ch);
            else waiting = waiting || !ch->open_sent;
          }
        }
        log.debug("SCTP association up");
        for (auto& ch : negotiated) ch->mark_open();
        if (waiting) {
          // The handler holds the timer, which keeps it alive until it fires. The association is
          // held weakly, so a pending timer does not prolong its life.
          auto t = std::make_shared<asio::steady_timer>(ex_, kOpenSettle);
          t->async_wait([t, weak = weak_from_this()](const boost::system::error_code&) {
            auto a = weak.lock();
            if (!a) return;
            std::lock_guard lk(a->mu_);
            // Half a second has passed, so the state is checked again: the association may be
            // closed, and a channel may have been closed, moved or already announced.
            if (a->closed_ || !a->sock_) return;
            for (auto& [sid, ch] : a->channels_)
              if (!ch->open_sent && !ch->options().negotiated_id) a->send_open(*ch);
          });
        }
        break;
      }
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        log.debug("SCTP association ended (state {})", n.sn_assoc_change.sac_state);
        {
          std::lock_guard lk(mu_);
          // Cleared before the channels close, so that a new channel created meanwhile does not
          // try to send its open message.
          up_ = false;
        }
        close_all_channels();
        break;
      default: break;
    }
    return;
  }
  if (n.sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
    const auto flags = n.sn_header.sn_flags;
    // Only resets of the peer's outgoing side matter here. The confirmation of our own reset is
    // skipped, and a denied or failed one has changed nothing.
    if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN) || (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) return;
    const std::size_t header = sizeof(struct sctp_stream_reset_event);
    // The stated length is capped by what was received, so the loop cannot read past the string.
    // With a 12-byte header and a length of 18 it reads ids at 12, 14 and 16.
    const std::size_t len = std::min<std::size_t>(n.sn_header.sn_length, bytes.size());
    // The peer closed its side of these streams: close ours and report the channels closed.
    for (std::size_t at = header; at + 2 <= len; at += 2) {
      std::uint16_t sid;
      std::memcpy(&sid, bytes.data() + at, 2);
      std::shared_ptr<SctpChannel> ch;
      {
        std::lock_guard lk(mu_);
        if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
      }
      // A channel we closed first has already left the map, so its reset is not answered with
      // another one.
      if (!ch) continue;
      reset_stream(sid);
      ch->mark_closed();
    }
  }
}

void SctpAssociation::on_message(std::uint16_t sid, Ppid ppid, std::string data) {
  if (ppid == Ppid::Dcep) {
    on_dcep(sid, data);
    return;
  }
  std::shared_ptr<SctpChannel> ch;
  {
    std::lock_guard lk(mu_);
    if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
    // Written under mu_ because send_message reads it there to decide whether unordered sending
    // may begin.
    if (ch) ch->remote_spoke = true;
  }
  if (!ch) return;
  switch (ppid) {
    case Ppid::String:
    case Ppid::Binary:
      ch->mark_open();  // data before the ack means the peer took the open
      ch->message(std::move(data));
      break;
    case Ppid::StringEmpty:
    case Ppid::BinaryEmpty:
      ch->mark_open();
      // The filler byte is dropped, so the listener sees a message of length zero.
      ch->message({});
      break;
    default: break;  // deprecated partial-message identifiers and the unknown are not ours to read
  }
}

// Handles the two channel messages: an ack opens our channel, and an open from the peer creates
// one, acknowledges it and announces it. An open that cannot be parsed is logged and gets no
// answer.
void SctpAssociation::on_dcep(std::uint16_t sid, std::string_view msg) {
  if (msg.empty()) return;
  const auto type = static_cast<std::uint8_t>(msg[0]);
  if (type == kDcepAck) {
    std::shared_ptr<SctpChannel> ch;
    {
      std::lock_guard lk(mu_);
      if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
      if (ch) ch->remote_spoke = true;
    }
    if (ch) ch->mark_open();
    return;
  }
  if (type != kDcepOpen) return;
  auto o = parse_dcep_open(msg);
  if (!o) {
    log.debug("Data channel open on stream {} ignored: {}", sid, o.error());
    return;
  }
  std::shared_ptr<SctpChannel> ch;
  std::function<void(std::shared_ptr<DataChannel>)> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !sock_ || sid >= kStreams) return;
    if (auto it = channels_.find(sid); it != channels_.end()) {
      // Our channel on this id has not been announced yet: the peer's open wins, ours moves on.
      auto mine = it->second;
      // An announced or negotiated channel keeps its id, and the peer's open for it is ignored.
      if (mine->open_sent || mine->options().negotiated_id) return;
      channels_.erase(it);
      while (next_sid_ < kStreams && channels_.contains(next_sid_)) next_sid_ += 2;
      // If we hold an unannounced channel on 0 and the peer opens 0, ours moves to 2 and next_sid_
      // becomes 4. When no id is left, our channel is closed instead; that is possible under mu_
      // because mark_closed only posts its event.
      if (next_sid_ >= kStreams) {
        mine->mark_closed();
      } else {
        if (mine->move_to(next_sid_))
          log.info("Data channel '{}' moves from stream {} to {}: the peer opened {}", mine->label(), sid, next_sid_, sid);
        else
          log.debug("Data channel '{}' moves from stream {} to {}: the peer opened {}", mine->label(), sid, next_sid_, sid);
        channels_.emplace(next_sid_, mine);
        next_sid_ += 2;
      }
    }
    ch = std::make_shared<SctpChannel>(weak_from_this(), ex_, std::move(*o), sid);
    // Counts as announced because the peer did the opening: the settle timer skips it and
    // send_message accepts it. The peer's open also proves that it knows the channel, so unordered
    // sends may start at once.
    ch->open_sent = true;
    ch->remote_spoke = true;
    channels_.emplace(sid, ch);
    std::string ack(1, static_cast<char>(kDcepAck));
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(Ppid::Dcep));
    // Sent before the callback runs, so the ack is queued ahead of anything the new owner sends.
    if (usrsctp_sendv(sock_, ack.data(), ack.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0)
      log.debug("Data channel ack on stream {} not sent: {}", sid, std::strerror(errno));
    cb = remote_cb_;
  }
  // Called without mu_ because the callback may send on the channel, and that takes the lock. Open
  // follows afterwards, so a listener set in the callback receives it.
  if (cb) cb(ch);
  ch->mark_open();
}

void SctpAssociation::close_all_channels() {
  std::map<std::uint16_t, std::shared_ptr<SctpChannel>> all;
  {
    std::lock_guard lk(mu_);
    // Emptying the map under the lock and marking afterwards means that a channel created or
    // closed at the same time is handled once. No stream resets are sent from here.
    all.swap(channels_);
  }
  for (auto& [sid, ch] : all) ch->mark_closed();
}

// Can be called more than once, and the destructor calls it too. The flags change under the lock,
// so other calls see the association as closed before the socket goes.
void SctpAssociation::close() {
  struct socket* s = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    up_ = false;
    s = std::exchange(sock_, nullptr);
    remote_cb_ = nullptr;
  }
  // The socket is closed while the id is still registered, so that the abort it sends can find its
  // way to send_. Only then is the id withdrawn, after which late callbacks find nothing.
  if (s) usrsctp_close(s);
  if (address_) {
    usrsctp_deregister_address(reinterpret_cast<void*>(address_));
    SctpStack::remove(address_);
  }
  close_all_channels();
}

}  // namespace plugin_webrtc::transport
