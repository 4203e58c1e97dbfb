#pragma once
// The one table of secret URLs (base/testing/secret_urls.hpp), under the name the plugins' tests use.
#include "base/testing/secret_urls.hpp"

namespace ostrivel::sdk::testing {

using base::testing::kPlainUrls;
using base::testing::kSecretUrls;
using base::testing::SecretUrl;
using base::testing::well_formed;

}  // namespace ostrivel::sdk::testing
