#include "http/log_mask.hpp"

#include "sdk/util/mask.hpp"

namespace ostrivel::http {

std::string mask_target(std::string_view target) { return sdk::mask_query_secrets(target); }

}  // namespace ostrivel::http
