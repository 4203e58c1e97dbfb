#pragma once
// Credentials of the demo rows. Nothing secret is built into the server: the
// password of the two system users and the stream keys of the four demo rooms are
// settings; only a bcrypt hash of the password is ever stored.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace ostrivel::db {

struct SeedSettings {
  // Plain password of "admin" and "test"; hashed with bcrypt before it is stored.
  std::optional<std::string> admin_password;
  // A ready bcrypt hash ("$2a$", "$2b$" or "$2y$", 60 characters); used when no plain password is set.
  std::optional<std::string> admin_password_hash;
  // Stream keys by room id ("100001" ... "100004").
  std::map<std::string, std::string> stream_keys;
};

// Reads the settings from OSTRIVEL_SEED_ADMIN_PASSWORD, OSTRIVEL_SEED_ADMIN_PASSWORD_HASH
// and OSTRIVEL_SEED_STREAM_KEY_<room id>, through the given lookup (the process
// environment when none is given).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
SeedSettings seed_settings_from_env(const EnvLookup& env = {});

// The named parameters of the seed migration. A missing password becomes a random
// one that is never shown (the accounts stay locked until an operator sets one);
// a missing stream key becomes a random 14-character key.
Result<NamedParams, DbError> seed_parameters(const SeedSettings& settings);

// bcrypt ("$2b$", cost 10) of the password.
Result<std::string, DbError> bcrypt_hash(std::string_view password, unsigned cost = 10);
bool bcrypt_verify(std::string_view password, std::string_view hash);
bool looks_like_bcrypt(std::string_view hash);

}  // namespace ostrivel::db
