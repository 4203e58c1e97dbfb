#pragma once
// How to reach a stream through each plugin: publish and play address templates holding the
// placeholders "{hostName}" and "{streamPath}", with the ports the server really listens on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/context.hpp"

namespace ostrivel::api {

std::optional<std::uint16_t> listener_port(const std::vector<ListenerInfo>& listeners, std::string_view name);

// (publish templates, play templates) of a lower-cased plugin name.
std::pair<std::vector<std::string>, std::vector<std::string>> build_plugin_addresses(std::string_view name,
                                                                                     const ApiContext& ctx);

// One plugin object per entry, in the context's order.
nlohmann::json plugin_entries_to_json(const ApiContext& ctx);

}  // namespace ostrivel::api
