#pragma once
// The configuration-store lookup used by the unified configuration. The
// database-backed store (its hot-reload snapshot) implements it.
#include <cstdint>
#include <optional>
#include <string>

namespace ostrivel::config {

// A typed value of a configuration item.
struct StoreValue {
  enum class Kind { String, Number, Boolean, Json, Yaml };
  Kind kind = Kind::String;
  std::string text;  // String and Yaml: the text; Json: compact JSON text
  double number = 0.0;
  bool boolean = false;

  static StoreValue string(std::string s) { return {Kind::String, std::move(s), 0.0, false}; }
  static StoreValue yaml(std::string s) { return {Kind::Yaml, std::move(s), 0.0, false}; }
  static StoreValue json(std::string compact) { return {Kind::Json, std::move(compact), 0.0, false}; }
  static StoreValue num(double d) { return {Kind::Number, {}, d, false}; }
  static StoreValue boolean_value(bool b) { return {Kind::Boolean, {}, 0.0, b}; }
};

// Text form: texts unchanged, numbers in their shortest decimal form (3.0 -> "3"),
// booleans "true"/"false", JSON as its compact text.
std::string render_store_value(const StoreValue& v);

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // Looks a key up in the store's in-memory snapshot; never waits on the database.
  virtual std::optional<StoreValue> get(const std::string& key) const = 0;
  // Moves on whenever what get() answers may have changed (0 for a store that never changes).
  virtual std::uint64_t generation() const { return 0; }
};

}  // namespace ostrivel::config
