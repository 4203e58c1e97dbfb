#pragma once
// SRTP and SRTCP keyed from the DTLS exporter. One session per direction: our own sealers on
// OpenSSL for outbound RTP (the per-viewer, per-packet path) and for SRTCP both ways, libsrtp2
// for the RTP that is received. An inbound session takes packets only from the SSRCs it knows
// (transport/ssrc_filter.hpp): the others are dropped before any library keeps state for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log_repeats.hpp"
#include "base/result.hpp"
#include "transport/dtls.hpp"
#include "transport/ssrc_filter.hpp"
#include "webrtc/error.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace plugin_webrtc::transport {

class RtpSealer;
class RtcpSealer;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  // `key_salt` is the master key followed by the master salt, as SrtpKeyMaterial holds them.
  static ostrivel::Result<std::unique_ptr<SrtpSession>, WebRtcError> create(SrtpProfile profile,
                                                                           const std::string& key_salt,
                                                                           Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  using Clock = std::chrono::steady_clock;
  // The SSRCs an inbound session takes packets from, as the negotiation says; until then it
  // learns the first few (SsrcPlan::open).
  void expect(SsrcPlan plan);

  // In place; the buffer grows by the authentication tag (protect) or shrinks (unprotect).
  ostrivel::Result<void, WebRtcError> protect_rtp(std::string& packet);
  ostrivel::Result<void, WebRtcError> unprotect_rtp(std::string& packet, Clock::time_point now = Clock::now());
  ostrivel::Result<void, WebRtcError> protect_rtcp(std::string& packet);
  ostrivel::Result<void, WebRtcError> unprotect_rtcp(std::string& packet, Clock::time_point now = Clock::now());

  // Packets dropped for an SSRC the session does not know, RTP and RTCP.
  std::uint64_t unknown_dropped() const { return unknown_dropped_; }
  // Whether libsrtp holds a stream for this SSRC (inbound sessions).
  bool holds_stream(std::uint32_t ssrc) const;
  // The SSRCs the session has learnt besides those named.
  std::size_t learned() const { return filter_.learned(); }

 private:
  SrtpSession() = default;
  // Removes what libsrtp and the SRTCP reader keep of an SSRC given up.
  void release(std::uint32_t ssrc);
  srtp_ctx_t* session_ = nullptr;       // inbound sessions only
  std::unique_ptr<RtpSealer> sealer_;  // outbound sessions only
  std::unique_ptr<RtcpSealer> rtcp_;
  SsrcFilter filter_;
  std::uint64_t unknown_dropped_ = 0;
  // The first drop of each kind is told, the rest counted and told at most once a minute and
  // when the session ends: a flood of made-up SSRCs adds a line or two to the log, not one each.
  ostrivel::RepeatLog repeats_{std::chrono::seconds(60)};
};

}  // namespace plugin_webrtc::transport
