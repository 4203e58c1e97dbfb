#pragma once
// The masking helper, as the plugins reach it: one implementation, in libs/base (base/mask.hpp).
#include "base/mask.hpp"

namespace ostrivel::sdk {

using base::kMaskedSecret;
using base::mask_address_password;
using base::mask_query_arguments;
using base::mask_query_secrets;
using base::mask_text_secrets;
using base::mask_url_password;
using base::mask_url_secrets;
using base::mask_value_secrets;
using base::mask_value_secrets_in;

}  // namespace ostrivel::sdk
