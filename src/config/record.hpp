#pragma once
// Shared pieces of the configuration record readers.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::config {

// A read failure: one message text ("invalid type: ..., expected ...", "duplicate field `...`", ...).
struct ReadError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using ReadResult = Result<T, ReadError>;

// Direct: read from a YAML value (tags looked through, null = all defaults).
// Buffered: read from a tag-free copy of a value, as inside the global section
// (null fails, sequences fill fields by position, unsigned keys select a field by index).
enum class ReadForm { Direct, Buffered };

// The keys a record reader takes for one field, by the field's place (its own names from the
// record read down, joined by '.': "subscribe.iframe_only"), its own name first. Made from the
// readers' field tables themselves, for the checks that judge a configuration's keys.
struct RecordFieldKeys {
  std::string path;
  std::vector<std::string> keys;
};

}  // namespace ostrivel::config
