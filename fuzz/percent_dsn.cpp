// Percent-encoded text (paths, queries, form bodies), request targets as the access log masks
// them, and database URLs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.hpp"
#include "db/dsn.hpp"
#include "sdk/util/mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ostrivel::base::percent_decode(in);
  (void)ostrivel::db::parse_sqlite_dsn(in);
  (void)ostrivel::sdk::mask_url_secrets(in);
  (void)ostrivel::sdk::mask_value_secrets(in);
  return 0;
}
