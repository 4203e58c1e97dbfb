#pragma once
// Replies of "global.api" as the bridge's JSON: camelCase keys, every key present (null for
// an absent message), integers of their field's kind, floats widened to double.
#include <nlohmann/json.hpp>

#include "grpc/pb/codec.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

nlohmann::json task_tree_to_json(const pb::Message& node);
nlohmann::json stream_info_to_json(const pb::Message& info);
nlohmann::json plugin_info_to_json(const pb::Message& plugin);
nlohmann::json stream_aliases_to_json(const std::vector<pb::Message>& aliases);
// {"list": {key: value, ...}} of a StreamWaitListResponse.
nlohmann::json wait_list_to_json(const pb::Message& reply);

}  // namespace ostrivel::grpc::http_grpc_bridge
