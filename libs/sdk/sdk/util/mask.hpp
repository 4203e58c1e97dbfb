#pragma once
// Credentials in what the server shows: a URL's userinfo password becomes "****"
// ("rtsp://cam:****@10.0.0.5/ch1"), for every caller of every read that lists URLs.
#include <string>
#include <string_view>

namespace ostrivel::sdk {

inline constexpr std::string_view kMaskedSecret = "****";

// The URL with the password of its userinfo masked; unchanged when it has none.
std::string mask_url_password(std::string_view url);

}  // namespace ostrivel::sdk
