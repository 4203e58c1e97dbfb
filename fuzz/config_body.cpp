// Bodies of the configuration routes (one JSON document, bounded in depth, no member twice), the
// management API's records in their object and positional (array) forms, and stored
// configuration values read back by their declared type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_store/value.hpp"
#include "http/json_body.hpp"
#include "api/body.hpp"
#include "sdk/http/json_reader.hpp"

using namespace ostrivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto type = static_cast<config_store::ValueType>(data[0] % 5);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto j = http::parse_json_body(text)) (void)j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A record of every kind of field, read as the input is, and as the sole value of a positional
  // record: nested values are copied out of the document, so the depth bound must hold in both.
  static const api::BodyShape shape{"FuzzBody",
                                        {{"a", api::FieldKind::Any},
                                         {"o", api::FieldKind::Object},
                                         {"s", api::FieldKind::String},
                                         {"n", api::FieldKind::U64}}};
  (void)api::read_body(text, shape);
  std::string positional = "[";
  positional.append(text);
  positional += "]";
  (void)api::read_body(positional, shape);
  if (auto j = sdk::http::read_json(text)) (void)j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto v = config_store::parse_config_value(text, type)) {
    (void)v->to_text();
    (void)v->to_json_text();
    (void)v->to_store_value();
    (void)config_store::parse_config_value(v->to_text(), type);
  }
  (void)config_store::value_type_from_text(text);
  (void)config_store::category_from_text(text);
  return 0;
}
