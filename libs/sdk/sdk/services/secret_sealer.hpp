#pragma once
// Sealing of secrets a plugin keeps in its own rows (passwords inside stored URLs and the like):
// the sealed text opens again with the server's key only, so the database holds no secret in clear.
#include <optional>
#include <string>
#include <string_view>

namespace ostrivel::sdk {

class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  // The sealed form of the text; none when it cannot be sealed.
  virtual std::optional<std::string> seal(std::string_view plain) const = 0;
  // The text of a sealed form; none when it is not one or does not open with this key.
  virtual std::optional<std::string> open(std::string_view sealed) const = 0;
};

}  // namespace ostrivel::sdk
