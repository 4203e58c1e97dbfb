#pragma once
// Which first packets of new connections the endpoint takes on. A handshake in progress costs a
// connection object, a TLS session and a timer for up to the handshake time-out, and anyone can
// start one with a single forged datagram; so their number is capped in all and per source
// address, and above a lower mark a client first has to prove it receives at its address (a
// Retry round trip) before any state is kept for it. Connections that completed their handshake
// cost less but live longer, so all the connections an endpoint holds (handshaking or not) are
// capped again, in all and per address, and one past either cap is refused at its first packet.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>

namespace ostrivel::quic {

struct AdmissionLimits {
  std::size_t max_pending = 1024;            // handshakes in progress, all sources together
  std::size_t max_pending_per_address = 64;  // handshakes in progress from one IP address
  std::size_t retry_above = 64;              // from this many pending on, Initials without a token get a Retry
  std::size_t max_connections = 10000;       // connections held at once, handshaken or not, all sources together
  std::size_t max_connections_per_address = 100;  // the same from one IP address
};

enum class Admission {
  Accept,  // create the connection
  Refuse,  // over a connection cap: answer CONNECTION_REFUSED and keep nothing
  Retry,   // answer with a Retry and keep nothing
  Drop,    // keep nothing and answer nothing
};

// The count of handshakes in progress, in all and per address, and the decision for a new one.
// Lives on the endpoint's executor like the rest of it.
class HandshakeAdmission {
 public:
  explicit HandshakeAdmission(AdmissionLimits limits) : limits_(limits) {}

  // `validated`: the Initial carried a Retry token that checked out for this address.
  Admission decide(const boost::asio::ip::address& from, bool validated) const {
    if (open_ >= limits_.max_connections || open_from(from) >= limits_.max_connections_per_address)
      return Admission::Refuse;
    if (pending_ >= limits_.max_pending) return Admission::Drop;
    if (auto it = by_address_.find(from); it != by_address_.end() && it->second >= limits_.max_pending_per_address)
      return Admission::Drop;
    if (!validated && pending_ >= limits_.retry_above) return Admission::Retry;
    return Admission::Accept;
  }

  void started(const boost::asio::ip::address& from) {
    ++pending_;
    ++by_address_[from];
  }
  // The handshake completed or the attempt ended: once per started().
  void settled(const boost::asio::ip::address& from) {
    if (pending_ > 0) --pending_;
    if (auto it = by_address_.find(from); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }

  // A connection was made for an attempt, and later left the endpoint: once per opened().
  void opened(const boost::asio::ip::address& from) {
    ++open_;
    ++open_by_address_[from];
  }
  void closed(const boost::asio::ip::address& from) {
    if (open_ > 0) --open_;
    if (auto it = open_by_address_.find(from); it != open_by_address_.end() && --it->second == 0)
      open_by_address_.erase(it);
  }

  std::size_t open() const { return open_; }
  std::size_t open_from(const boost::asio::ip::address& from) const {
    auto it = open_by_address_.find(from);
    return it == open_by_address_.end() ? 0 : it->second;
  }
  std::size_t pending() const { return pending_; }
  std::size_t pending_from(const boost::asio::ip::address& from) const {
    auto it = by_address_.find(from);
    return it == by_address_.end() ? 0 : it->second;
  }
  std::size_t addresses() const { return by_address_.size() + open_by_address_.size(); }
  const AdmissionLimits& limits() const { return limits_; }

 private:
  AdmissionLimits limits_;
  std::size_t pending_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_address_;
  std::size_t open_ = 0;
  std::map<boost::asio::ip::address, std::size_t> open_by_address_;
};

}  // namespace ostrivel::quic
