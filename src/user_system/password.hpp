#pragma once
// App-user passwords: only their bcrypt hash is stored. Hashes made here are "$2b$" with cost 12;
// any "$2a$", "$2b$", "$2x$" or "$2y$" hash of cost 4 to 31 made elsewhere verifies too.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrivel::user_system {

inline constexpr unsigned kPasswordCost = 12;

// A fresh 16-byte salt from the system's random source for every hash; fails only when that fails.
Result<std::string, std::string> hash_password(std::string_view password);
// True on a match, false on a mismatch; an error when the stored text is no usable bcrypt hash
// (callers treat that like a wrong password). The comparison takes the same time for any mismatch.
Result<bool, std::string> verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace ostrivel::user_system
