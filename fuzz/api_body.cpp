// Bodies of the management API's routes, read into their fixed records (by member or as an
// array of the values in declared order); the first byte picks one of the record shapes, and a
// record read is written back out as the routes do.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "api/body.hpp"

using namespace ostrivel::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const BodyShape shapes[] = {
      {"PullProxyBody",
       {{"remoteURL", FieldKind::String, true},
        {"streamPath", FieldKind::String},
        {"pullOnStart", FieldKind::Bool},
        {"rtt", FieldKind::U16},
        {"id", FieldKind::U64}}},
      {"SpeedBody", {{"speed", FieldKind::F32, true, false}}},
      {"ConfigBody", {{"config", FieldKind::Object, true}, {"persistent", FieldKind::Bool}, {"extra", FieldKind::Any}}},
      {"AnyBody", {{"a", FieldKind::Any}, {"b", FieldKind::Any}, {"c", FieldKind::Any}}},
      {"EmptyBody", {}},
  };
  const BodyShape& shape = shapes[data[0] % (sizeof shapes / sizeof shapes[0])];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = read_body(text, shape);
  if (auto* j = std::get_if<nlohmann::json>(&r)) {
    if (!j->is_object() || j->size() > shape.fields.size()) __builtin_trap();
    (void)j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
