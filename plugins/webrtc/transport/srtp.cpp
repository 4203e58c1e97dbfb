/*
 * Protects outgoing RTP and RTCP packets and unprotects incoming ones, in place, for one direction
 * of a connection. The factory sets up an SRTCP sealer for either direction, then an RTP sealer
 * for sending or a libsrtp context for receiving, and which of these two exists decides what the
 * RTP methods can do. A received packet is judged by the SSRC filter first, then authenticated,
 * and only then is the filter told that it passed. Whenever the filter gives up an SSRC, the
 * per-SSRC state in libsrtp and in the SRTCP sealer is removed with it, so the three stay in step.
 */
#include "transport/srtp.hpp"

#include "transport/srtp_sealer.hpp"

#include <arpa/inet.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"

namespace plugin_webrtc::transport {
namespace {

const ostrivel::Logger log{"plugin_webrtc::transport"};

// Reads a big-endian word byte by byte, so neither alignment nor host byte order matters. The cast
// to unsigned bytes keeps a value such as 0x80 from being sign-extended.
std::uint32_t get32(const char* at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Room libsrtp may add: the longest tag plus an MKI it does not use here.
constexpr std::size_t kTrailer = SRTP_MAX_TRAILER_LEN;

// Sessions may be created on several threads, so the one initialisation is guarded. Its outcome is
// remembered: after a failure every later create fails too, without another try.
bool library_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
  return ok;
}

WebRtcError failure(const char* what, srtp_err_status_t e) {
  return WebRtcError::dtls(fmt::format("SRTP {} failed (status {})", what, static_cast<int>(e)));
}

}  // namespace

ostrivel::Result<std::unique_ptr<SrtpSession>, WebRtcError> SrtpSession::create(SrtpProfile profile,
                                                                                const std::string& key_salt,
                                                                                Direction direction) {
  if (!library_ready()) return ostrivel::Err{WebRtcError::dtls("SRTP library initialisation failed")};
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  std::size_t want = 0;
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    want = SRTP_AES_GCM_128_KEY_LEN_WSALT;
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    want = SRTP_AES_ICM_128_KEY_LEN_WSALT;
  }
  // 28 bytes for GCM (16 of key, 12 of salt) or 30 for AES-CM (16 and 14). libsrtp gets a bare
  // pointer without a length, so a shorter string would be read past its end.
  if (key_salt.size() != want) return ostrivel::Err{WebRtcError::dtls("SRTP key material has the wrong length")};
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  auto rtcp = RtcpSealer::create(profile, key_salt);
  if (!rtcp) return ostrivel::Err{rtcp.error()};
  s->rtcp_ = std::move(*rtcp);
  // An outbound session is complete here and leaves session_ null, which is what makes
  // unprotect_rtp refuse to run on it.
  if (direction == Direction::Outbound) {
    auto sealer = RtpSealer::create(profile, key_salt);
    if (!sealer) return ostrivel::Err{sealer.error()};
    s->sealer_ = std::move(*sealer);
    return s;
  }
  std::string key = key_salt;  // libsrtp copies the key during srtp_create
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  // One policy serves whatever SSRC arrives, and the library adds a stream for each new one. The
  // filter is therefore what limits how many there are.
  policy.ssrc.type = ssrc_any_inbound;
  policy.window_size = 1024;  // late retransmissions must still pass replay protection
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  if (auto e = srtp_create(&s->session_, &policy); e != srtp_err_status_ok) return ostrivel::Err{failure("create", e)};
  return s;
}

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(session_);
}

ostrivel::Result<void, WebRtcError> SrtpSession::protect_rtp(std::string& p) {
  if (sealer_) return sealer_->seal(p);
  if (!session_) return ostrivel::Err{WebRtcError::dtls("SRTP protect failed: no session")};
  int len = static_cast<int>(p.size());
  // srtp_protect writes the tag behind the payload and trusts the buffer to have room. The length
  // it returns then trims the excess; on failure the packet gets its old size back.
  p.resize(p.size() + kTrailer);
  auto e = srtp_protect(session_, p.data(), &len);
  p.resize(e == srtp_err_status_ok ? static_cast<std::size_t>(len) : p.size() - kTrailer);
  if (e != srtp_err_status_ok) return ostrivel::Err{failure("protect", e)};
  return {};
}

// Replaces the filter as a whole; streams that libsrtp or the SRTCP sealer already hold are not
// touched.
void SrtpSession::expect(SsrcPlan plan) { filter_ = SsrcFilter(std::move(plan)); }

// The rollover count is only a probe for whether the stream exists. This libsrtp call takes the
// SSRC in host order, unlike srtp_remove_stream.
bool SrtpSession::holds_stream(std::uint32_t ssrc) const {
  std::uint32_t roc = 0;
  return session_ && srtp_get_stream_roc(session_, ssrc, &roc) == srtp_err_status_ok;
}

// The removal result is ignored because an SSRC seen only in SRTCP has no libsrtp stream.
void SrtpSession::release(std::uint32_t ssrc) {
  if (session_) (void)srtp_remove_stream(session_, htonl(ssrc));
  rtcp_->forget(ssrc);
}

ostrivel::Result<void, WebRtcError> SrtpSession::unprotect_rtp(std::string& p, Clock::time_point now) {
  if (!session_) return ostrivel::Err{WebRtcError::dtls("SRTP unprotect failed: an outbound session")};
  // The fixed RTP header is 12 bytes and travels in clear, so SSRC and payload type can be read
  // before decryption. The mask drops the marker bit: 0xE0 gives payload type 96.
  if (p.size() < 12) return ostrivel::Err{WebRtcError::dtls("SRTP unprotect failed: too short")};
  const std::uint32_t ssrc = get32(p.data() + 8);
  const auto pt = static_cast<std::uint8_t>(p[1] & 0x7f);
  const auto verdict = filter_.rtp(ssrc, pt, now);
  if (verdict == SsrcFilter::Verdict::Unknown) {
    ++unknown_dropped_;
    repeats_.info(log, "SRTP from SSRC {}, which the session does not know, is dropped", ssrc);
    return ostrivel::Err{WebRtcError::dtls("unknown SSRC")};
  }
  int len = static_cast<int>(p.size());
  auto e = srtp_unprotect(session_, p.data(), &len);
  if (e != srtp_err_status_ok) return ostrivel::Err{failure("unprotect", e)};
  p.resize(static_cast<std::size_t>(len));
  // Only an authenticated packet may change what the filter knows; before this point the SSRC
  // could be made up.
  if (auto gone = filter_.passed_rtp(ssrc, pt, now)) release(*gone);
  // The library made a stream for it: the session keeps it only where the filter learnt it.
  if (verdict == SsrcFilter::Verdict::Learn && filter_.rtp(ssrc, pt, now) != SsrcFilter::Verdict::Known) release(ssrc);
  return {};
}

ostrivel::Result<void, WebRtcError> SrtpSession::protect_rtcp(std::string& p) { return rtcp_->seal(p); }

ostrivel::Result<void, WebRtcError> SrtpSession::unprotect_rtcp(std::string& p, Clock::time_point now) {
  // Just enough to read the sender's SSRC at bytes 4 to 7; open checks the full minimum with index
  // and tag.
  if (p.size() < 8) return ostrivel::Err{WebRtcError::dtls("SRTP unprotect rtcp failed: too short")};
  const std::uint32_t ssrc = get32(p.data() + 4);
  const auto verdict = filter_.rtcp(ssrc, now);
  if (verdict == SsrcFilter::Verdict::Unknown) {
    ++unknown_dropped_;
    repeats_.info(log, "SRTCP from SSRC {}, which the session does not know, is dropped", ssrc);
    return ostrivel::Err{WebRtcError::dtls("unknown SSRC")};
  }
  if (auto r = rtcp_->open(p); !r) return r;
  if (auto gone = filter_.passed_rtcp(ssrc, now)) release(*gone);
  // Only the SRTCP sealer gained state from this packet, so forgetting it there is enough.
  if (verdict == SsrcFilter::Verdict::Learn && filter_.rtcp(ssrc, now) != SsrcFilter::Verdict::Known) rtcp_->forget(ssrc);
  return {};
}

}  // namespace plugin_webrtc::transport
