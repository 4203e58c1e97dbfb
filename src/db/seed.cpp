#include "db/seed.hpp"

#include <crypt.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ostrivel::db {
namespace {

const char* const kRooms[] = {"100001", "100002", "100003", "100004"};

std::string random_text(std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) break;
    for (unsigned char b : buf) {
      if (b >= 248) continue;  // keeps the choice uniform over 62 characters
      out.push_back(alphabet[b % 62]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

bool looks_like_bcrypt(std::string_view h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

Result<std::string, DbError> bcrypt_hash(std::string_view password, unsigned cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Err(DbError{"no random bytes for a password salt"});
  if (!crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(rnd), sizeof rnd, salt, sizeof salt))
    return Err(DbError{"cannot make a bcrypt salt"});
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return Err(DbError{"bcrypt hashing failed"});
  return std::string(out);
}

bool bcrypt_verify(std::string_view password, std::string_view hash) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(password);
  std::string setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  return out && out[0] != '*' && hash == out;
}

SeedSettings seed_settings_from_env(const EnvLookup& env) {
  EnvLookup get = env ? env : EnvLookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  SeedSettings s;
  if (auto v = get("OSTRIVEL_SEED_ADMIN_PASSWORD"); v && !v->empty()) s.admin_password = *v;
  if (auto v = get("OSTRIVEL_SEED_ADMIN_PASSWORD_HASH"); v && !v->empty()) s.admin_password_hash = *v;
  for (const char* room : kRooms) {
    if (auto v = get(std::string("OSTRIVEL_SEED_STREAM_KEY_") + room); v && !v->empty()) s.stream_keys[room] = *v;
  }
  return s;
}

Result<NamedParams, DbError> seed_parameters(const SeedSettings& settings) {
  NamedParams p;
  std::string hash;
  if (settings.admin_password) {
    auto h = bcrypt_hash(*settings.admin_password);
    if (!h) return Err(std::move(h).error());
    hash = std::move(h).value();
  } else if (settings.admin_password_hash) {
    if (!looks_like_bcrypt(*settings.admin_password_hash))
      return Err(DbError{"the seed password hash is not a bcrypt hash"});
    hash = *settings.admin_password_hash;
  } else {
    auto h = bcrypt_hash(random_text(32));
    if (!h) return Err(std::move(h).error());
    hash = std::move(h).value();
  }
  p["admin_password_hash"] = hash;
  for (const char* room : kRooms) {
    auto it = settings.stream_keys.find(room);
    p[std::string("stream_key_") + room] = it != settings.stream_keys.end() ? it->second : random_text(14);
  }
  return p;
}

}  // namespace ostrivel::db
