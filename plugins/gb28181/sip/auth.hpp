#pragma once
// SIP digest authentication (RFC 2617 / RFC 7616): reading a challenge, answering it,
// and the server side that hands out nonces and checks a device's credentials.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sip/parser.hpp"

namespace plugin_gb28181::sip {

enum class DigestAlgorithm : std::uint8_t { Md5, Md5Sess, Sha256, Sha256Sess };
// Only the algorithms we can compute right; anything else is not answered.
std::optional<DigestAlgorithm> parse_digest_algorithm(std::string_view text);

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string algorithm = "MD5";
  std::optional<std::string> qop_raw;
  std::optional<std::string> qop_selected;
  std::optional<std::string> opaque;
  bool stale = false;
};

class DigestError {
 public:
  enum class Kind : std::uint8_t { MissingWwwAuthenticate, InvalidChallenge, MissingRealm, MissingNonce };
  DigestError() = default;
  explicit DigestError(Kind k, std::string header = {}) : kind_(k), header_(std::move(header)) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;
  std::string_view reason() const;

 private:
  Kind kind_ = Kind::InvalidChallenge;
  std::string header_;
};

// "name=value, name="quoted, value"" -> lower-case names to unquoted values.
std::map<std::string, std::string> parse_digest_params(std::string_view value);
Result<DigestChallenge, DigestError> gb_digest_parse(const SipMessage& response);

struct DigestInput {
  DigestAlgorithm algorithm = DigestAlgorithm::Md5;
  std::string username, realm, password, method, uri, nonce;
  std::optional<std::string> qop;
  std::string nc, cnonce;
};
std::string compute_digest_response(const DigestInput& in);
std::string build_authorization_header(const DigestInput& in, std::string_view algorithm_text, std::string_view response,
                                       const std::optional<std::string>& opaque);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Nonces this server handed out in REGISTER challenges. Each lives for a bounded time and
// accepts every nonce count once, rising, so a captured Authorization cannot be replayed.
class NonceStore {
 public:
  enum class Check : std::uint8_t { Ok, Stale, Unknown, Replayed };
  explicit NonceStore(std::chrono::seconds lifetime, std::size_t capacity = 4096)
      : lifetime_(lifetime), capacity_(capacity) {}
  std::string issue();
  Check use(std::string_view nonce, std::uint64_t nc);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point issued;
    std::uint64_t last_nc = 0;
  };
  void prune(std::chrono::steady_clock::time_point now);
  std::chrono::seconds lifetime_;
  std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> nonces_;
};

enum class AuthOutcome : std::uint8_t { Ok, Missing, Invalid, Stale };
// Checks the Authorization of a request against the configured password.
AuthOutcome verify_request_digest(const SipMessage& req, std::string_view method, std::string_view realm,
                                  std::string_view password, NonceStore& nonces);
// The WWW-Authenticate value of a fresh challenge.
std::string make_challenge(std::string_view realm, NonceStore& nonces, bool stale);

}  // namespace plugin_gb28181::sip
