#include "main/schema_bounds.hpp"

#include <boost/regex.hpp>

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace ostrivel::main_app {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;
using sdk::config::ValidationRule;
using Check = Result<void, std::string>;

std::string number_text(double v) {
  // Whole numbers as integers (a double holds every integer up to 2^53 exactly).
  if (std::abs(v) < 9.0e15 && v == std::trunc(v)) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// What a JSON value is, in the words of a refusal.
const char* shape_of(const nlohmann::json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  return "null";
}

// The value a field describes inside `at`: the field's name read as a path of keys ("publish.max_count"
// is at["publish"]["max_count"]); inside an object field only the name's last key counts, since
// nested names repeat their parents' ("meeting.enable" inside "meeting"). Null when the change
// does not name it; a refusal when a section on the way is given something other than an object.
Result<const nlohmann::json*, std::string> value_of(const nlohmann::json& at, std::string_view name, bool nested) {
  if (nested) {
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  const nlohmann::json* v = &at;
  std::size_t walked = 0;
  const std::string_view full = name;
  while (true) {
    const auto dot = name.find('.');
    auto it = v->find(std::string(name.substr(0, dot)));
    if (it == v->end()) return nullptr;
    if (dot == std::string_view::npos) return &*it;
    walked += dot;
    if (!it->is_object()) {
      if (it->is_null()) return nullptr;
      return Err(fmt::format("`{}`: an object is expected, not {}", full.substr(0, walked), shape_of(*it)));
    }
    v = &*it;
    name.remove_prefix(dot + 1);
    walked += 1;
  }
}

Check check_range(const std::string& name, double v, std::optional<double> lo, std::optional<double> hi) {
  if (lo && v < *lo) return Err(fmt::format("`{}`: {} is below the minimum {}", name, number_text(v), number_text(*lo)));
  if (hi && v > *hi) return Err(fmt::format("`{}`: {} is above the maximum {}", name, number_text(v), number_text(*hi)));
  return Check{};
}

// Characters, as the form counts them: every byte that does not continue a UTF-8 sequence.
std::uint64_t characters(const std::string& s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Check check_length(const std::string& name, const std::string& text, std::optional<std::uint64_t> lo,
                   std::optional<std::uint64_t> hi) {
  const auto n = characters(text);
  if (lo && !text.empty() && n < *lo)
    return Err(fmt::format("`{}`: {} characters is below the minimum length {}", name, n, *lo));
  if (hi && n > *hi) return Err(fmt::format("`{}`: {} characters is above the maximum length {}", name, n, *hi));
  return Check{};
}

// The whole text must match, as a form's pattern does. A pattern the matcher cannot read checks
// nothing; a text the matcher gives up on (too complex to decide) does not match.
Check check_pattern(const std::string& name, const std::string& text, const std::string& pattern) {
  if (text.empty()) return Check{};
  boost::regex re;
  try {
    re.assign(pattern, boost::regex::ECMAScript);
  } catch (const std::exception&) {
    return Check{};
  }
  bool matched = false;
  try {
    matched = boost::regex_match(text, re);
  } catch (const std::exception&) {
    matched = false;
  }
  if (!matched) return Err(fmt::format("`{}`: the value does not match the pattern {}", name, pattern));
  return Check{};
}

// A choice as the form sends it: a text, or a number or boolean by its JSON text.
std::optional<std::string> choice_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::nullopt;
}

Check check_choice(const std::string& name, const nlohmann::json& v, const std::vector<sdk::config::SelectOption>& options) {
  if (options.empty()) return Check{};
  const auto text = choice_text(v);
  for (const auto& o : options)
    if (text && *text == o.value) return Check{};
  std::string list;
  for (const auto& o : options) list += (list.empty() ? "" : ", ") + o.value;
  return Err(fmt::format("`{}`: the value is not one of the options {}", name, list));
}

// `prefix`: the name of the record `at` is, when its members are named by their whole path (the
// records inside a map of user-named entries: "onpub.^live/(.+)$.outputs").
Check check_fields(const std::vector<ConfigFieldSchema>& fields, const nlohmann::json& at, bool nested,
                   const std::string& prefix = {});

bool whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

// The shape a field's kind takes, checked before any bound: a text field takes a text, a number
// field a number, an object an object, a list a list. What it expects when `v` does not fit.
std::optional<const char*> wrong_shape(const FieldType& type, const nlohmann::json& v) {
  using K = FieldType::Kind;
  switch (type.kind) {
    case K::String:
    case K::TextArea:
    case K::Password:
    case K::FilePath:
    case K::Color:
    case K::IpAddress:
    case K::Url:
    case K::Email:
      if (!v.is_string()) return "a text";
      break;
    case K::Number:
      if (!v.is_number()) return "a number";
      break;
    case K::Integer:
    case K::Port:
      if (!whole_number(v)) return "a whole number";
      break;
    case K::Duration:
    case K::Size:
      // Written as a count of units or as a text with its unit ("30s", "10MB").
      if (!v.is_number() && !v.is_string()) return "a number or a text";
      break;
    case K::Boolean:
      if (!v.is_boolean()) return "true or false";
      break;
    case K::Select:
      if (v.is_structured()) return "one of its options";
      break;
    case K::MultiSelect:
    case K::Array:
      if (!v.is_array()) return "a list";
      break;
    case K::Object:
    case K::Map:
      if (!v.is_object()) return "an object";
      break;
  }
  return std::nullopt;
}

bool is_record(const FieldType& t) { return t.kind == FieldType::Kind::Object && !t.fields.empty(); }

// `whole_names`: the value lies inside an entry of a map of records, where the error names the
// member by its whole path.
Check check_value(const std::string& name, const FieldType& type, const std::vector<ValidationRule>* rules,
                  const nlohmann::json& v, bool whole_names = false) {
  if (v.is_null()) return Check{};
  // A record the plugin's reader reads may also come as the list of its members' values in their
  // order, as the reader takes it.
  if (whole_names && is_record(type) && v.is_array()) {
    if (v.size() > type.fields.size())
      return Err(fmt::format("`{}`: a record of at most {} values is expected, not {}", name, type.fields.size(), v.size()));
    nlohmann::json members = nlohmann::json::object();
    for (std::size_t i = 0; i < v.size(); ++i) members[type.fields[i].name] = v[i];
    return check_fields(type.fields, members, true, name);
  }
  if (auto expected = wrong_shape(type, v))
    return Err(fmt::format("`{}`: {} is expected, not {}", name, *expected, shape_of(v)));
  if (v.is_number()) {
    const double x = v.get<double>();
    if (auto r = check_range(name, x, type.min, type.max); !r) return r;
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (auto r = check_length(name, text, type.min_length, type.max_length); !r) return r;
    if (type.pattern)
      if (auto r = check_pattern(name, text, *type.pattern); !r) return r;
  }
  if (rules) {
    for (const auto& rule : *rules) {
      Check r;
      if (rule.kind == ValidationRule::Kind::Range && v.is_number()) r = check_range(name, v.get<double>(), rule.min, rule.max);
      else if (rule.kind == ValidationRule::Kind::MinLength && v.is_string())
        r = check_length(name, v.get<std::string>(), rule.length, std::nullopt);
      else if (rule.kind == ValidationRule::Kind::MaxLength && v.is_string())
        r = check_length(name, v.get<std::string>(), std::nullopt, rule.length);
      else if (rule.kind == ValidationRule::Kind::Pattern && v.is_string())
        r = check_pattern(name, v.get<std::string>(), rule.text);
      if (!r) return r;
    }
  }
  switch (type.kind) {
    case FieldType::Kind::Select: return check_choice(name, v, type.options);
    case FieldType::Kind::MultiSelect:
      for (const auto& e : v) {
        if (e.is_structured()) return Err(fmt::format("`{}`: one of its options is expected, not {}", name, shape_of(e)));
        if (auto r = check_choice(name, e, type.options); !r) return r;
      }
      break;
    case FieldType::Kind::Object: return check_fields(type.fields, v, true, whole_names ? name : std::string());
    case FieldType::Kind::Array:
      if (!type.item.empty()) {
        std::size_t i = 0;
        for (const auto& e : v) {
          const std::string item = whole_names ? fmt::format("{}[{}]", name, i++) : name;
          if (auto r = check_value(item, type.item[0], nullptr, e, whole_names); !r) return r;
        }
      }
      break;
    case FieldType::Kind::Map:
      if (!type.item.empty()) {
        // The entries of a map of records are the user's own (a rule per key): each is named by
        // its key, and null is no record.
        const bool records = is_record(type.item[0]);
        for (const auto& [k, e] : v.items()) {
          const std::string entry = records || whole_names ? name + "." + k : name;
          if (records && e.is_null()) return Err(fmt::format("`{}`: an object is expected, not null", entry));
          if (auto r = check_value(records || whole_names ? entry : name, type.item[0], nullptr, e, records || whole_names); !r)
            return r;
        }
      }
      break;
    default:
      break;
  }
  return Check{};
}

Check check_fields(const std::vector<ConfigFieldSchema>& fields, const nlohmann::json& at, bool nested,
                   const std::string& prefix) {
  for (const auto& f : fields) {
    auto found = value_of(at, f.name, nested);
    if (!found) return Err(std::move(found).error());
    const nlohmann::json* v = found.value();
    if (!v) continue;
    const std::string name = prefix.empty() ? f.name : prefix + "." + f.name.substr(f.name.rfind('.') + 1);
    if (auto r = check_value(name, f.type, f.validation ? &*f.validation : nullptr, *v, !prefix.empty()); !r) return r;
  }
  return Check{};
}

}  // namespace

Result<void, std::string> check_schema_bounds(const sdk::config::PluginSchemaRecord& record, const nlohmann::json& fields) {
  return check_fields(record.fields, fields, false);
}

}  // namespace ostrivel::main_app
