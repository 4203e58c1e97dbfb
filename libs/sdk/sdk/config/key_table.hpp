#pragma once
// The keys a record's reader takes, one entry per field: its own name and every other spelling
// the reader accepts (matched exactly, case included). The reader reads through its table, and
// the save check, the start-up warning and the configuration centre judge keys by the same table,
// so a key is stored only if the reader takes it, and no key it takes is refused.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ostrivel::sdk::config {

struct FieldKeys {
  // The field's place: the own names of the records above it and its own, joined by '.'
  // ("chunk_size", "subscribe.iframe_only"); "[]" after a name steps into the records of a list,
  // "{}" into those of a map of user-named entries.
  std::string path;
  std::vector<std::string> keys;  // keys[0] is the field's own name
  const std::string& name() const { return keys.front(); }
};
using KeyTable = std::vector<FieldKeys>;

// The entry of `path`. The reader and its table are one piece of code: asking for a field the
// table lacks is a programming error (std::logic_error).
const FieldKeys& field_keys(const KeyTable& table, std::string_view path);

// The value under whichever of the field's keys is present, null when none is; "duplicate field
// `{name}`" when two are.
Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, const FieldKeys& field);
Result<std::optional<bool>, std::string> read_bool_field(const nlohmann::json& j, const FieldKeys& field);
Result<std::optional<std::uint64_t>, std::string> read_uint_field(
    const nlohmann::json& j, const FieldKeys& field, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A change that names one field under two of its keys: "duplicate field `chunk_size`: `ChunkSize`
// and `chunk_size` name one field". None when every field is named once.
std::optional<std::string> two_spellings(const nlohmann::json& change, const KeyTable& table);

// `j` with every field the table knows moved from another of its keys to its own name
// ({"ChunkSize": 2048} -> {"chunk_size": 2048}), so that what the reader takes is shown and
// compared under one spelling. A field named under two keys at once is left as it is.
nlohmann::json under_own_names(nlohmann::json j, const KeyTable& table);
// A dotted path of fields ("subscribe.IFrameOnly") with each key the table knows written as its
// field's own name ("subscribe.iframe_only"); keys it does not know stay as they are.
std::string own_name_path(std::string_view path, const KeyTable& table);

}  // namespace ostrivel::sdk::config
