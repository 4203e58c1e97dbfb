#include "http/json_body.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace ostrivel::http {
namespace {

struct Rejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<nlohmann::json, std::string> parse_json_body(std::string_view text) {
  // One set of member names per open object (arrays hold an empty marker).
  std::vector<std::pair<bool, std::set<std::string>>> open;
  auto check = [&open](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (depth >= 127) throw Rejected("recursion limit exceeded");
        open.emplace_back(event == E::object_start, std::set<std::string>{});
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && open.back().first && !open.back().second.insert(parsed.get<std::string>()).second)
          throw Rejected("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const Rejected& e) {
    return Err{std::string(e.what())};
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace ostrivel::http
