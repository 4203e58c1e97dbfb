#pragma once
// The one accept loop of every TCP door. A door hands it its limits (the connection cap and the
// share one address may hold), its texts and what to do with an admitted connection; the loop
// keeps the count, refuses the connection past the cap or past its address's share at once (the
// first refusal written, the rest counted), and pauses on exhausted descriptors (AcceptBackoff).
//
//   auto gate = ConnectionGate::create({"RTMP", log}, {cfg.max_connections, cfg.max_connections_per_address});
//   auto loop = AcceptLoop::create(std::move(acceptor), gate, [](Accepted c) { spawn(session(std::move(c))); });
//   co_spawn(strand, loop->run(), ...);   // on the acceptor's executor (a strand when shared)
//   ... loop->close();                    // from any thread: the loop ends, open connections go on
//
// An admitted connection holds its place through its `Admission` until it is destroyed, so the
// counts stay right however the session ends. A door whose accepts are its own (several loops on
// one socket) uses the gate alone: `admit`, then `accept_failed` for a failed accept.
//
// At the cap, the newcomer's place comes from the address that holds the most of the door, and
// only while that address holds more than the newcomer's will once it is in: a flood from a few
// addresses gives way to everyone else, and a newcomer from the address holding the most is refused.
// Inside that address its oldest connection that may give way is closed: one that has not yet sent
// its first complete message, or that waits, idle, with nothing in flight. A door offers each
// connection for that with `Admission::quiet_until_spoken` (how to close it) and marks each
// message with the `FirstMessage` it gets back; a connection never offered, or marked busy (it
// plays, publishes or has a request in flight), is never the one closed. A connection that waits
// for its next message (an HTTP keep-alive between requests) is offered again with
// `FirstMessage::idle`. Marking touches only the connection's own place (one atomic), so that the
// request path of every loop takes no lock the others share; the gate's lock is taken on admit,
// on release and, at the cap, for the walk over the chosen address's places (bounded: a source
// a long walk found all busy is passed over for a moment, so a flood against a door of busy
// places costs each newcomer a few steps, not the whole door).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/accept_backoff.hpp"
#include "sdk/network/source_holdings.hpp"

namespace ostrivel::sdk::network {

// The share of a cap one address may hold when the configuration names none: a tenth of the cap,
// so that nine other addresses still find room however one behaves.
std::size_t default_connections_per_address(std::size_t max_connections);

struct AcceptLimits {
  std::size_t max_connections = 10000;
  // 0: default_connections_per_address(max_connections). Never more than the cap.
  std::size_t max_connections_per_address = 0;
  // The descriptors one connection holds (gRPC's relay: the client's socket and a socket pair),
  // so that the caps are fitted to the process's descriptor limit by what they really take.
  std::size_t descriptors_per_connection = 1;
};

// What a door writes. The texts are the door's own; "{door}" stands for `door` in the defaults.
struct AcceptTexts {
  std::string door;  // "RTMP", "RTSP", "HTTP", "SIP TCP"
  Logger log{"ostrivel::sdk::network"};
  // The cap is reached: "{door} connection limit of {limit} reached, closing the connection from {peer}".
  // `since_last`: refusals of the peer's address since its previous line (this one included). At
  // most one line per address a minute.
  std::function<void(std::size_t limit, const std::string& peer, std::uint64_t since_last)> cap_reached;
  // An accept failed: "Failed to accept {door} connection: {error}". At most one line a second.
  std::function<void(const boost::system::error_code& ec, std::uint64_t since_last)> accept_failed;
};

// The count of one door's open connections, in all and per address. Thread-safe.
class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  enum class Refusal { none, cap, address_share };

  struct Place;

  // Marks a connection busy (its first complete message, or its next one after it went idle):
  // from then on it is never closed to make room until it goes idle again. Copyable, cheap,
  // callable from the connection's own thread whenever it likes (again is free); it takes no lock.
  class FirstMessage {
   public:
    FirstMessage() = default;
    void operator()() const;
    // The connection waits for its next message with nothing in flight: until it is marked again,
    // it may give way as before its first one (the same `close`). Free when it has ended.
    void idle() const;
    // Busy for as long as what the connection does now earns (bytes of a body arriving at a floor
    // rate, a player taking its stream): past `for_how_long` without a renewal it may give way as
    // an idle one, with no timer of its own. Marking busy again with `operator()` ends the lapse.
    void busy_for(std::chrono::steady_clock::duration for_how_long) const;
    // The connection goes on as a long-lived reply (an upgrade, an event stream, a handler that
    // waits on another party): at most `bound` of the door's places are held so at once, so that
    // the rest stays for requests judged by their progress. Past the bound, the place comes from
    // the address holding the most long-lived places (only while it holds more than this one's
    // will), its oldest that may give way; false when none may (the reply is refused). Again is
    // free; true when the door offered no place.
    bool hold_long(std::size_t bound) const;
    // The long-lived reply is over and the connection goes on with ordinary requests.
    void end_long() const;

   private:
    friend class ConnectionGate;
    explicit FirstMessage(std::weak_ptr<Place> p) : place_(std::move(p)) {}
    std::weak_ptr<Place> place_;
  };

  // What a long-lived connection moves (frames either way, events taken) keeps its place, as the
  // bytes of a body do: each byte holds it for 1/kFloorRate s, at most kWindow ahead, so that a
  // connection moving the floor rate stays busy, and one that only answers pings or receives a
  // line now and then may give way at a full door. Used on the connection's own thread.
  class Pace {
   public:
    static constexpr std::size_t kFloorRate = 1024;  // bytes a second
    static constexpr std::chrono::seconds kWindow{10};
    using Clock = std::chrono::steady_clock;
    Pace() = default;
    // Busy for `grace` from now (the handshake's turn-around, a join), then by what moves.
    Pace(FirstMessage place, Clock::duration grace, Clock::time_point now = Clock::now());
    void moved(std::size_t bytes, Clock::time_point now = Clock::now());
    // Through when what moved holds the place.
    Clock::time_point until() const { return until_; }

   private:
    FirstMessage place_;
    Clock::time_point until_{};
  };

  // One place of the count, held for the life of a connection (move-only; released when destroyed).
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& o) noexcept;
    Admission& operator=(Admission&& o) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    // Gives the place back now (the connection's end, before its holder goes).
    void release();
    // Until the returned marker is called, the connection may be closed to make room for a new one
    // at the cap: `close` is called at most once, from the thread that admits the new connection,
    // and must end the connection from its own executor (and do nothing when it has ended).
    FirstMessage quiet_until_spoken(std::function<void()> close);
    // Another marker of the same place, for a path that goes on with the connection once it is
    // offered (a live player marks it by what its peer takes); an empty one does nothing.
    FirstMessage marker() const;

   private:
    friend class ConnectionGate;
    Admission(std::shared_ptr<ConnectionGate> g, std::shared_ptr<Place> p) : gate_(std::move(g)), place_(std::move(p)) {}
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<Place> place_;
  };

  static std::shared_ptr<ConnectionGate> create(AcceptTexts texts, AcceptLimits limits);

  // A place for a connection from `peer`, or none (and the refusal written or counted). `why`, when
  // given, says which bound refused it.
  Admission admit(const boost::asio::ip::tcp::endpoint& peer, Refusal* why = nullptr);

  // A failed accept: writes its line (rate-limited) and returns the pause before the next accept.
  std::chrono::milliseconds accept_failed(const boost::system::error_code& ec);
  void accept_succeeded();

  // The cap may be lowered after the start (the process's descriptor limit cannot hold it);
  // connections already open stay.
  void set_max_connections(std::size_t max);

  std::size_t max_connections() const { return max_.load(std::memory_order_relaxed); }
  std::size_t max_connections_per_address() const;
  std::size_t configured_max_connections() const { return configured_max_; }
  std::size_t descriptors_per_connection() const { return descriptors_per_connection_; }
  const std::string& door() const { return texts_.door; }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t open_from(const boost::asio::ip::address& a) const;
  // Refusals so far, in all (for tests and the status).
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Connections closed so far to make room for a new one.
  std::uint64_t displaced() const { return displaced_.load(std::memory_order_relaxed); }
  // Places held by long-lived replies now (see FirstMessage::hold_long).
  std::size_t long_lived() const;
  // Connections offered for that which may give way now (not yet spoken, idle again, or busy past
  // what they last earned).
  std::size_t quiet() const;
  // Addresses holding places now, and what one of them holds less the places it is giving up.
  std::size_t sources() const;
  std::uint64_t holding(const boost::asio::ip::address& a) const;
  // Places looked at so far by full doors in search of one that may give way.
  std::uint64_t walked() const { return walked_.load(std::memory_order_relaxed); }

  // Called with the new count after each admission and each release (HTTP's holding of new
  // connections in the kernel while busy). Set before the first connection.
  void on_count(std::function<void(std::size_t open, bool opened)> fn) { on_count_ = std::move(fn); }

 private:
  ConnectionGate(AcceptTexts texts, AcceptLimits limits);
  void release(const std::shared_ptr<Place>& p);
  FirstMessage offer(const std::shared_ptr<Place>& p, std::function<void()> close);
  static FirstMessage marker_of(std::weak_ptr<Place> p) { return FirstMessage(std::move(p)); }
  // At the cap, under `mu_`: a place of the address holding the most (past the newcomer's) set
  // closing, its `close` taken; false when none may give way.
  bool displace_for(const boost::asio::ip::address& newcomer, std::function<void()>& close,
                    boost::asio::ip::address& from);
  static boost::asio::ip::address key_of(const boost::asio::ip::address& a);
  // Whether a place may give way now (quiet, or busy past its lapse); `state` is the state seen.
  static bool may_give_way(const Place& p, std::chrono::steady_clock::time_point now, std::uint8_t& state);
  bool hold_long(const std::shared_ptr<Place>& p, std::size_t bound);
  void end_long(const std::shared_ptr<Place>& p);
  // Under `mu_`: a place that goes is no longer long-lived.
  void drop_long(Place& p);
  // Under `mu_`: `victim` leaves for a newcomer; `close` and `from` are how to close it and its
  // address, for once the lock is let go.
  void take_for_newcomer(Place& victim, std::function<void()>& close, boost::asio::ip::address& from);
  // The cap's refusal of `peer`: once per address a minute, with the count since its last line.
  void tell_cap(std::size_t cap, const boost::asio::ip::address& key, const std::string& peer);

  // One address's connections, oldest first (each held through its Admission while listed).
  struct Source {
    std::size_t open = 0;  // its share: the places closing for a newcomer count until they are gone
    std::list<Place*> places;
    // Found with no quiet place by a long walk: passed over until then.
    std::chrono::steady_clock::time_point all_busy_until{};
  };

  AcceptTexts texts_;
  const std::size_t configured_max_;
  const std::size_t configured_share_;  // 0: the default share of the cap in force
  const std::size_t descriptors_per_connection_;
  std::atomic<std::size_t> max_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> displaced_{0};
  std::atomic<std::uint64_t> walked_{0};
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, Source> sources_;
  // What each address holds for the choice of who gives way: its places less those closing,
  // which are the newcomers' already.
  SourceHoldings<boost::asio::ip::address> holdings_;
  std::size_t displacing_ = 0;  // places closing for a newcomer, not yet gone
  // The long-lived places and what each address holds of them (under `mu_`).
  std::size_t long_lived_ = 0;
  SourceHoldings<boost::asio::ip::address> long_holdings_;
  LogLimiter displace_log_;
  std::mutex backoff_mu_;
  AcceptBackoff backoff_;
  // The cap's line: once per address a minute, with the count since.
  RepeatLog::Keyed cap_log_{1024, std::chrono::seconds(60)};
  LogLimiter failure_log_;
  // The share's line: once per address, then counted while it goes on.
  RepeatLog::Keyed share_log_{1024, std::chrono::seconds(60)};
  std::function<void(std::size_t, bool)> on_count_;
};

// An accepted, admitted connection, handed to the door.
struct Accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
  ConnectionGate::Admission admission;
};

// Accepts on one listening socket until closed.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  using OnAccepted = std::function<void(Accepted)>;
  // Where the next connection's socket is made (the loop that will run it); by default the
  // acceptor's own executor.
  using PickExecutor = std::function<boost::asio::any_io_executor()>;

  static std::shared_ptr<AcceptLoop> create(boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<ConnectionGate> gate, OnAccepted on_accepted,
                                            PickExecutor pick = {});

  // Runs on the acceptor's executor until close(); refused connections are closed at once.
  boost::asio::awaitable<void> run();
  // Ends the loop from any thread: the acceptor closes on its executor and a back-off pause ends.
  void close();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  const std::shared_ptr<ConnectionGate>& gate() const { return gate_; }

 private:
  AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<ConnectionGate> gate, OnAccepted on_accepted,
             PickExecutor pick);
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  std::shared_ptr<ConnectionGate> gate_;
  OnAccepted on_accepted_;
  PickExecutor pick_;
  boost::asio::ip::tcp::endpoint local_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrivel::sdk::network
