/*
 * Makes and checks bcrypt hashes with the system crypt library. Hashing draws 16 random bytes, has
 * them encoded as a salt setting and runs the password through it. Verifying takes the setting
 * back out of the stored text, hashes the given password with it and compares the results.
 */
#include "user_system/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace ostrivel::user_system {
namespace {

// bcrypt's own base-64 alphabet, used for the salt and the hash.
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills all n bytes or fails. getrandom may return fewer bytes than asked or be interrupted by a
// signal, so the loop continues from what it already has.
Result<void, std::string> fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err{fmt::format("random source failed: {}", std::strerror(errno))};
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Failure comes back as an empty string: crypt_rn reports it with null or a text starting with
// "*". The callers detect it by checking for the 60 characters of a full bcrypt result.
std::string crypt_with(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string, std::string> hash_password(std::string_view password) {
  unsigned char rnd[16];
  if (auto r = fill_random(rnd, sizeof rnd); !r) return Err{r.error()};
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kPasswordCost, reinterpret_cast<const char*>(rnd), sizeof rnd, salt, sizeof salt))
    return Err{std::string("cannot make a bcrypt salt")};
  std::string out = crypt_with(password, salt);
  if (out.size() != 60) return Err{std::string("bcrypt hashing failed")};
  return out;
}

Result<bool, std::string> verify_password(std::string_view password, std::string_view stored) {
  // "$" version "$" cost "$" salt+hash, empty parts dropped.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= stored.size();) {
    std::size_t j = stored.find('$', i);
    if (j == std::string_view::npos) j = stored.size();
    if (j > i) parts.push_back(stored.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() != 3) return Err{std::string("malformed bcrypt hash")};
  const auto version = parts[0], cost_text = parts[1], rest = parts[2];
  if (version != "2a" && version != "2b" && version != "2x" && version != "2y")
    return Err{std::string("unsupported bcrypt version")};
  if (cost_text.empty() || cost_text.size() > 2 ||
      cost_text.find_first_not_of("0123456789") != std::string_view::npos)
    return Err{std::string("malformed bcrypt cost")};
  // At most two digits are left here, so stoul can neither throw nor overflow.
  const unsigned cost = static_cast<unsigned>(std::stoul(std::string(cost_text)));
  if (cost < 4 || cost > 31) return Err{fmt::format("bcrypt cost {} out of range", cost)};
  if (rest.size() < 22 || rest.substr(0, 22).find_first_not_of(kBcryptAlphabet) != std::string_view::npos)
    return Err{std::string("malformed bcrypt salt")};
  // The setting in canonical form, so a hash written with "$" doubled still verifies.
  const std::string setting = fmt::format("${}${:02}${}", version, cost, rest.substr(0, 22));
  const std::string computed = crypt_with(password, setting);
  if (computed.size() != 60) return Err{std::string("bcrypt cannot use this hash")};
  // "$2b$12$" takes 7 characters and the salt 22, so the computed hash proper starts at 29 and has
  // 31 characters.
  const std::string_view want = rest.substr(22), got = std::string_view(computed).substr(29);
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must agree first.
  if (want.size() != got.size()) return false;
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace ostrivel::user_system
