// The HTTP side of the HTTP-to-gRPC bridge: JSON request bodies, path parameters and query
// strings as a browser sends them, and the upstream's protobuf replies turned into JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grpc/http_grpc_bridge/bridge.hpp"
#include "grpc/http_grpc_bridge/convert.hpp"
#include "grpc/pb/codec.hpp"
#include "grpc/pb/global/messages.hpp"

namespace pb = ostrivel::grpc::pb;
namespace msg = ostrivel::grpc::pb::global;
using namespace ostrivel::grpc::http_grpc_bridge;

// The first byte chooses the side of the bridge: with its top bit set the rest is decoded as a
// protobuf reply and converted to JSON, otherwise the same text goes through each request reader
// in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A lone selector byte is still a valid input: it gives empty text.
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 0x80) {
    // An upstream reply.
    auto dump = [](const nlohmann::json& j) { (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // The whole byte is taken modulo 5, top bit included: 0x80 is 128 and picks case 3, 0x82 is
    // 130 and picks case 0.
    switch (selector % 5) {
      case 0:
        // A reply can decode without its data field, so the pointer is tested before it is
        // dereferenced.
        if (auto m = pb::decode(msg::kTaskTreeResponse, text); m && m->get_message("data")) dump(task_tree_to_json(*m->get_message("data")));
        break;
      case 1:
        if (auto m = pb::decode(msg::kStreamInfoResponse, text); m && m->get_message("data")) dump(stream_info_to_json(*m->get_message("data")));
        break;
      case 2:
        if (auto m = pb::decode(msg::kPluginInfo, text)) dump(plugin_info_to_json(*m));
        break;
      case 3:
        if (auto m = pb::decode(msg::kStreamAliasListResponse, text)) dump(stream_aliases_to_json(m->messages("data")));
        break;
      default:
        if (auto m = pb::decode(msg::kStreamWaitListResponse, text)) dump(wait_list_to_json(*m));
        break;
    }
    return 0;
  }
  auto body = parse_json_body(text);
  (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)decode_path_param(text);
  (void)parse_task_id(text);
  const auto query = parse_query_map(std::optional<std::string>(text));
  // Keys are ignored; every value is tried as an integer, whatever its parameter is called.
  for (const auto& [k, v] : query) (void)parse_query_int(&v);
  return 0;
}
