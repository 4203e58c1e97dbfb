#pragma once
// The peer connection on our own transport: ICE (libnice), DTLS 1.2 with use_srtp, SRTP keys.
#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/certificate.hpp"
#include "transport/ice.hpp"
#include "transport/peer_connection.hpp"

namespace plugin_webrtc::transport {

struct NativeTransportOptions {
  // Host-candidate addresses (empty: all interfaces libnice finds).
  std::vector<std::string> local_addresses;
  // How long ICE gathering and the DTLS handshake may take before the connection fails.
  std::chrono::milliseconds gather_limit{3000};
  std::chrono::milliseconds connect_limit{15000};
  // Per connection, from its PeerConfig: the STUN server (the first one configured), the TURN
  // relays, and the 1:1 NAT address announced beside each host candidate.
  std::optional<IceServerAddress> stun;
  std::vector<IceRelay> relays;
  std::string public_ip;
};

// The candidates announced for a 1:1 NAT: one server-reflexive candidate at `public_ip` (an IPv4
// or IPv6 address) on the port of each UDP host candidate of the same family.
std::vector<SdpCandidate> public_ip_candidates(const std::vector<SdpCandidate>& local, const std::string& public_ip);

class NativePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  NativePeerConnectionFactory(boost::asio::any_io_executor executor, NativeTransportOptions options);
  ostrivel::Result<std::shared_ptr<PeerConnection>, WebRtcError> create(const PeerConfig& config) override;

 private:
  // A STUN/TURN host as the agent takes it: numeric, resolved once per name.
  std::optional<std::string> numeric_host(const std::string& host);

  boost::asio::any_io_executor executor_;
  NativeTransportOptions options_;
  std::mutex resolved_mu_;
  std::map<std::string, std::string> resolved_;
  std::shared_ptr<DtlsCertificate> certificate_;  // one identity for the whole process run
};

// The answer text for an offer, given our ICE credentials, candidates and fingerprint. Sections we
// cannot carry yet are rejected with port 0.
std::string build_answer(const SdpOffer& offer, const IceCredentials& ice, const std::vector<SdpCandidate>& candidates,
                         const std::string& fingerprint);
// The same with audio and video sections taken as the plan says; the taken sections are listed.
std::string build_answer(const SdpOffer& offer, const IceCredentials& ice, const std::vector<SdpCandidate>& candidates,
                         const std::string& fingerprint, const MediaPlan& plan, std::vector<NegotiatedMedia>* negotiated);

}  // namespace plugin_webrtc::transport
