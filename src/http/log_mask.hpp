#pragma once
// Request targets for log lines, with secret-bearing query values replaced by "***".
#include <string>
#include <string_view>

namespace ostrivel::http {

// Masks the values of query arguments named like secrets ("secret", "password", "passwd", "pwd",
// "token", "key", "sign", "signature", "auth", and names containing "secret", "password" or "token").
std::string mask_target(std::string_view target);

}  // namespace ostrivel::http
