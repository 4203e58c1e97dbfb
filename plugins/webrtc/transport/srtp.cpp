#include "transport/srtp.hpp"

#include "transport/srtp_sealer.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include <fmt/core.h>

namespace plugin_webrtc::transport {
namespace {

// Room libsrtp may add: the longest tag plus an MKI it does not use here.
constexpr std::size_t kTrailer = SRTP_MAX_TRAILER_LEN;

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
  if (key_salt.size() != want) return ostrivel::Err{WebRtcError::dtls("SRTP key material has the wrong length")};
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  auto rtcp = RtcpSealer::create(profile, key_salt);
  if (!rtcp) return ostrivel::Err{rtcp.error()};
  s->rtcp_ = std::move(*rtcp);
  if (direction == Direction::Outbound) {
    auto sealer = RtpSealer::create(profile, key_salt);
    if (!sealer) return ostrivel::Err{sealer.error()};
    s->sealer_ = std::move(*sealer);
    return s;
  }
  std::string key = key_salt;  // libsrtp copies the key during srtp_create
  policy.key = reinterpret_cast<unsigned char*>(key.data());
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
  p.resize(p.size() + kTrailer);
  auto e = srtp_protect(session_, p.data(), &len);
  p.resize(e == srtp_err_status_ok ? static_cast<std::size_t>(len) : p.size() - kTrailer);
  if (e != srtp_err_status_ok) return ostrivel::Err{failure("protect", e)};
  return {};
}

ostrivel::Result<void, WebRtcError> SrtpSession::unprotect_rtp(std::string& p) {
  if (!session_) return ostrivel::Err{WebRtcError::dtls("SRTP unprotect failed: an outbound session")};
  int len = static_cast<int>(p.size());
  auto e = srtp_unprotect(session_, p.data(), &len);
  if (e != srtp_err_status_ok) return ostrivel::Err{failure("unprotect", e)};
  p.resize(static_cast<std::size_t>(len));
  return {};
}

ostrivel::Result<void, WebRtcError> SrtpSession::protect_rtcp(std::string& p) { return rtcp_->seal(p); }

ostrivel::Result<void, WebRtcError> SrtpSession::unprotect_rtcp(std::string& p) { return rtcp_->open(p); }

}  // namespace plugin_webrtc::transport
