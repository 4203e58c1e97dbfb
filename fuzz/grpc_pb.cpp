// Protobuf messages as a gRPC peer sends them, decoded against the server's own descriptors
// (nested messages, maps, repeated and packed fields, times), then written again and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grpc/pb/codec.hpp"
#include "grpc/pb/global/messages.hpp"

namespace pb = ostrivel::grpc::pb;
namespace msg = ostrivel::grpc::pb::global;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: which message the bytes are said to be.
  static const pb::MessageDesc* const descs[] = {
      &msg::kRequestWithId,      &msg::kStreamSnapRequest, &msg::kSysInfoResponse,    &msg::kSummaryResponse,
      &msg::kTaskTreeResponse,   &msg::kStreamListRequest, &msg::kStreamListResponse, &msg::kStreamInfoResponse,
      &msg::kStreamWaitListResponse, &msg::kStreamAliasListResponse, &msg::kSetStreamAliasRequest,
  };
  const pb::MessageDesc& desc = *descs[data[0] % (sizeof descs / sizeof descs[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = pb::decode(desc, bytes);
  if (!m) {
    (void)m.error().to_string();
    return 0;
  }
  const std::string again = pb::encode(*m);
  if (!pb::decode(desc, again)) __builtin_trap();  // what was read must read back
  return 0;
}
