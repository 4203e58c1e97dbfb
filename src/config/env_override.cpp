/*
 * Replaces existing fields of a plugin's YAML configuration with values taken from environment
 * variables. For each variable with the plugin's prefix, apply_env_overrides lower-cases the rest
 * of the name, looks for a path by exact names and then by the looser match_field_path, types the
 * text and writes it in place through set_at. Variables are handled in the order the source lists
 * them, each against the tree as the earlier ones left it. Log lines pass through first_time, so
 * reading the same configuration again does not repeat them.
 */
#include "config/env_override.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/mask.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"

namespace ostrivel::config {

namespace {

const ostrivel::Logger log{"ostrivel::config::env_override"};

std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (c < '0' || c > '9') return std::nullopt;
  // The minus is put back before conversion because the magnitude of the lowest value,
  // 9223372036854775808, does not fit without it. A plus is dropped, since from_chars does not
  // accept one.
  std::string text = neg ? "-" + std::string(body) : std::string(body);
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for 64 bits ends here as none, and parse_env_override_value then tries it
  // as a float.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal floating-point text as the standard reader accepts it, plus inf/infinity/nan.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view b = s;
  bool neg = false;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  std::string lower = base::unicode_lower(b);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  // digits counts both sides of the point, so "5." and ".5" pass while "." alone is refused.
  std::size_t i = 0, digits = 0;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  if (i < b.size() && b[i] == '.') {
    ++i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  // The whole text must be used up: "1.5GB" is no number and stays text.
  if (i != b.size()) return std::nullopt;
  std::string text(b);
  if (text[0] == '.') text.insert(text.begin(), '0');
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars leaves d unchanged when the value is out of range, so strtod supplies the limit:
  // 1e999 becomes infinity.
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
  else if (r.ec != std::errc()) return std::nullopt;
  return neg ? -d : d;
}

// Looks through tags and lower-cases both sides, because match_target hands back keys in the
// spelling of the document, not in lower case.
bool key_is(const yaml::Value& key, std::string_view element) {
  const yaml::Value& k = key.untagged();
  return k.is_string() && base::unicode_lower(k.as_string()) == base::unicode_lower(element);
}

// Exact attempt: every element names an existing entry (keys lower-cased, not looking through tags).
bool resolves(const yaml::Value& root, const std::vector<std::string>& path) {
  const yaml::Value* node = &root;
  // Only the document's key is lower-cased here, so the path elements must already be in lower
  // case.
  for (const auto& el : path) {
    if (!node->is_mapping()) return false;
    const yaml::Value* next = nullptr;
    for (const auto& e : node->entries()) {
      if (e.key.is_string() && base::unicode_lower(e.key.as_string()) == el) {
        next = &e.value;
        break;
      }
    }
    if (!next) return false;
    node = next;
  }
  return true;
}

// Overwrites the whole node at the end of the path, whatever its type was. No key is ever created:
// a missing step answers false and leaves root untouched. Where several keys match at one level,
// the first one is taken.
bool set_at(yaml::Value& root, const std::vector<std::string>& path, yaml::Value value) {
  yaml::Value* node = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!node->is_mapping()) return false;
    yaml::Value* next = nullptr;
    for (auto& e : node->entries()) {
      if (key_is(e.key, path[i])) {
        next = &e.value;
        break;
      }
    }
    if (!next) return false;
    node = next;
  }
  *node = std::move(value);
  return true;
}

// Brings keys and variable names to one form, so that Max_Size, max_size and maxsize all compare
// as "maxsize".
std::string strip_underscores_lower(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return base::unicode_lower(out);
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : path[i]) {
      // Quotes and backslashes are escaped so that the borders between elements stay clear in the
      // log.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Expects target already stripped and lower-cased. A key equal to the whole target wins over any
// descent. Otherwise a key that is a prefix of it is entered with the remainder: for "dbpoolsize"
// and db: {pool_size: 5}, "db" is consumed, "poolsize" matches pool_size, and the answer is ["db",
// "pool_size"].
std::optional<std::vector<std::string>> match_target(const yaml::Value& value, const std::string& target) {
  if (!value.is_mapping()) return std::nullopt;
  for (const auto& e : value.entries()) {
    const yaml::Value& k = e.key.untagged();
    if (k.is_string() && strip_underscores_lower(k.as_string()) == target)
      return std::vector<std::string>{k.as_string()};
  }
  for (const auto& e : value.entries()) {
    const yaml::Value& k = e.key.untagged();
    if (!k.is_string()) continue;
    std::string kk = strip_underscores_lower(k.as_string());
    if (target.compare(0, kk.size(), kk) != 0) continue;
    // A prefix that leads nowhere does not end the search; the loop goes on to the next sibling.
    if (auto sub = match_target(e.value, target.substr(kk.size()))) {
      std::vector<std::string> path{k.as_string()};
      path.insert(path.end(), sub->begin(), sub->end());
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

// Matches anywhere in the name, so "api_key" is masked and so is "keyboard".
bool is_secret_field(std::string_view key) {
  std::string k = base::unicode_lower(key);
  for (std::string_view word : {"password", "secret", "key", "token", "passphrase", "dsn"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

// The order of the attempts decides the type: integers come before floats, so 10 stays an integer,
// and the comma split comes after both. Text that fits nothing is returned trimmed, as a string.
yaml::Value parse_env_override_value(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.empty()) return yaml::Value::null();
  std::string lower = base::unicode_lower(t);
  if (lower == "true") return yaml::Value::boolean(true);
  if (lower == "false") return yaml::Value::boolean(false);
  if (auto i = parse_i64(t)) return yaml::Value::integer(*i);
  if (auto f = parse_f64(t)) {
    // The float is written in its shortest form and read back, so the result is what the YAML
    // reader itself makes of that number.
    auto parsed = yaml::parse(yaml::format_shortest(*f));
    if (parsed && parsed.value().is_number()) return parsed.value();
  }
  if (t.find(',') != std::string_view::npos) {
    std::vector<yaml::Value> items;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = t.find(',', start);
      // A piece holds no comma, so the recursion goes one level deep and also trims and types each
      // element. "1, two,," gives the list [1, "two"], as empty pieces read as null and are
      // dropped. A lone "," leaves no items and stays text.
      auto piece = parse_env_override_value(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
      if (!piece.is_null()) items.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!items.empty()) return yaml::Value::sequence(std::move(items));
  }
  return yaml::Value::string(std::string(t));
}

std::optional<std::vector<std::string>> match_field_path(const yaml::Value& value, std::string_view rest) {
  return match_target(value, strip_underscores_lower(rest));
}

std::vector<EnvApplied> apply_env_overrides(yaml::Value& value, std::string_view plugin_name, const EnvSource& env) {
  const std::string prefix = "VX9_" + base::unicode_upper(plugin_name) + "_";
  std::vector<EnvApplied> out;
  std::size_t applied = 0;
  for (const auto& [name, raw] : env.entries()) {
    // The prefix is compared with case, against the upper-cased plugin name.
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_valid_utf8(name) || !is_valid_utf8(raw)) continue;
    std::string rest = base::unicode_lower(std::string_view(name).substr(prefix.size()));
    std::vector<std::string> parts;
    // The split gives at least one part even for an empty rest, so parts[0] below exists.
    for (std::size_t start = 0;;) {
      std::size_t us = rest.find('_', start);
      parts.push_back(rest.substr(start, us == std::string::npos ? std::string::npos : us - start));
      if (us == std::string::npos) break;
      start = us + 1;
    }
    std::optional<std::vector<std::string>> path;
    // Joins the first j parts into the top-level key and takes each remaining part as a level of
    // its own. For db_pool_size it tries db/pool/size, db_pool/size and then db_pool_size, and the
    // first that resolves is kept. An underscore in a deeper key, as in db: {pool_size: 5}, is
    // left to match_field_path.
    for (std::size_t j = 1; j <= parts.size() && !path; ++j) {
      std::vector<std::string> candidate;
      std::string first = parts[0];
      for (std::size_t k = 1; k < j; ++k) first += "_" + parts[k];
      candidate.push_back(std::move(first));
      for (std::size_t k = j; k < parts.size(); ++k) candidate.push_back(parts[k]);
      if (resolves(value, candidate)) path = std::move(candidate);
    }
    if (!path) path = match_field_path(value, rest);
    if (!path) {
      if (std::string line = fmt::format("Could not resolve field path '{}' for env var '{}'", rest, name);
          env.first_time(line))
        log.warn("{}", line);
      continue;
    }
    // A variable that cannot be written is left out of both the count and the result.
    if (!set_at(value, *path, parse_env_override_value(raw))) continue;
    // Secrets (passwords, keys, tokens, connection strings) never reach the log in clear, nor do
    // the passwords and signed arguments of a URL in any other value.
    const bool secret = is_secret_field(path->back());
    // first_time is asked only while debug is on; otherwise the line would be marked as said
    // without having been written.
    if (log.enabled(LogLevel::debug))
      if (std::string line = fmt::format("Applied env override: {} = {} (path: {})", name,
                                         secret ? std::string("****") : base::mask_value_secrets(raw), path_text(*path));
          env.first_time(line))
        log.debug("{}", line);
    ++applied;
    // path is moved away here, so the secret test and the log line must come before.
    out.push_back(EnvApplied{name, std::move(*path), raw});
  }
  if (applied == 0) return out;
  // The count is part of the line, so a run that applies a different number is logged again.
  if (std::string line = fmt::format("Applied {} environment variable overrides for plugin '{}'", applied, plugin_name);
      env.first_time(line))
    log.info("{}", line);
  return out;
}

std::vector<EnvApplied> apply_env_overrides(yaml::Value& value, std::string_view plugin_name) {
  return apply_env_overrides(value, plugin_name, *process_env());
}

}  // namespace ostrivel::config
