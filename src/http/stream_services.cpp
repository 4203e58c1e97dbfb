#include "http/stream_services.hpp"

#include <nlohmann/json.hpp>

namespace ostrivel::http {

nlohmann::json HttpStreamServices::list_test_cases(std::string_view /*query*/) { return nlohmann::json::array(); }

}  // namespace ostrivel::http
