/*
 * Defines the test-case defaults here because the header only forward-declares the JSON type they
 * return.
 */
#include "http/stream_services.hpp"

#include <nlohmann/json.hpp>

namespace ostrivel::http {

nlohmann::json HttpStreamServices::list_test_cases(std::string_view /*query*/) { return nlohmann::json::array(); }
std::optional<async::watch::Receiver<std::uint64_t>> HttpStreamServices::subscribe_test_cases() { return std::nullopt; }

}  // namespace ostrivel::http
