#pragma once
// Which first packets of new connections the endpoint takes on. A handshake in progress costs a
// connection object, a TLS session and a timer for up to the handshake time-out, and anyone can
// start one with a single forged datagram; so their number is capped in all and per source
// address, and above a lower mark a client first has to prove it receives at its address (a
// Retry round trip) before any state is kept for it.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>

namespace ostrivel::quic {

struct AdmissionLimits {
  std::size_t max_pending = 1024;            // handshakes in progress, all sources together
  std::size_t max_pending_per_address = 64;  // handshakes in progress from one IP address
  std::size_t retry_above = 64;              // from this many pending on, Initials without a token get a Retry
};

enum class Admission {
  Accept,  // create the connection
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

  std::size_t pending() const { return pending_; }
  std::size_t pending_from(const boost::asio::ip::address& from) const {
    auto it = by_address_.find(from);
    return it == by_address_.end() ? 0 : it->second;
  }
  std::size_t addresses() const { return by_address_.size(); }
  const AdmissionLimits& limits() const { return limits_; }

 private:
  AdmissionLimits limits_;
  std::size_t pending_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_address_;
};

}  // namespace ostrivel::quic
