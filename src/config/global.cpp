/*
 * Reads and writes the global mapping, in which the section's own fields and those of an embedded
 * CommonConfig stand side by side. deserialize reads the keys found in own_fields directly and
 * gathers the others in a mapping that CommonConfig::read then takes as a whole. serialize and
 * global_record_keys draw on the same table, so a change to it affects reading, writing and the
 * key list together.
 */
#include "config/global.hpp"

#include "base/time/bounds.hpp"
#include "config/detail/fields.hpp"

namespace ostrivel::config {

namespace {

using detail::Field;
using detail::duration_field;
using detail::field;

// The section's own fields; every other key is set aside for the embedded common record.
const std::vector<Field<GlobalConfig>>& own_fields() {
  using G = GlobalConfig;
  // The first key of an entry is the one serialize writes and the duplicate error names.
  static const std::vector<Field<G>> f{
      field(&G::disable_all, {"disable_all", "DisableAll", "disableall"}),
      field(&G::fatal_dir, {"fatal_dir", "FatalDir", "fataldir"}),
      duration_field(&G::pulse_interval, {"pulse_interval", "PulseInterval", "pulseinterval"}, base::kMaxDurationSecs),
      field(&G::armed, {"armed"}),
      field(&G::admin, {"admin"}),
      field(&G::db, {"db", "database"}),
  };
  return f;
}

// Searches keys as well as values at any depth and stops at the first tag.
bool has_tag(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::Tagged: return true;
    case yaml::Kind::Sequence:
      for (const auto& i : v.items())
        if (has_tag(i)) return true;
      return false;
    case yaml::Kind::Mapping:
      for (const auto& e : v.entries())
        if (has_tag(e.key) || has_tag(e.value)) return true;
      return false;
    default: return false;
  }
}

}  // namespace

GlobalConfig default_global_config() { return GlobalConfig{}; }

ReadResult<GlobalConfig> GlobalConfig::deserialize(const yaml::Value& input) {
  const yaml::Value& v = input.untagged();
  if (v.is_null()) return default_global_config();
  if (!v.is_mapping()) return Err{detail::invalid_type(v, "struct GlobalConfig")};

  const auto& fields = own_fields();
  GlobalConfig out = default_global_config();
  std::vector<bool> seen(fields.size(), false);
  yaml::Value pending = yaml::Value::mapping();
  for (const auto& entry : v.entries()) {
    const yaml::Value& key = entry.key.untagged();
    if (!key.is_string()) return Err{detail::invalid_type(key, "field identifier")};
    int idx = detail::match_key(fields, key.as_string());
    if (idx >= 0) {
      // seen is kept by field, not by spelling, so "db" and "database" in one mapping count as a
      // duplicate.
      if (seen[idx]) return Err{detail::duplicate_field(fields[idx].keys.front())};
      seen[idx] = true;
      if (auto e = fields[idx].read(out, entry.value, ReadForm::Direct)) return Err{*e};
      continue;
    }
    // Buffered copy: tags are refused anywhere inside the value.
    if (has_tag(entry.value))
      return Err{ReadError{"untagged and internally tagged enums do not support enum input"}};
    pending.push_back(key, entry.value);
  }
  // Runs even when nothing was set aside, so the common record is always filled by its own reader.
  auto common = CommonConfig::read(pending, ReadForm::Buffered);
  if (!common) return Err{std::move(common).error()};
  out.common = std::move(common).value();
  // The section's database keys always fill the own record; the common one keeps its default.
  out.common.db = DbConfig{};
  return out;
}

std::vector<RecordFieldKeys> global_record_keys() {
  std::vector<RecordFieldKeys> out;
  detail::add_record_keys(out, "", own_fields());
  detail::add_admin_keys(out, "admin.");
  for (auto& k : common_record_keys()) out.push_back(std::move(k));
  return out;
}

yaml::Value GlobalConfig::serialize() const {
  yaml::Value m = yaml::Value::mapping();
  common.write_into(m);
  // Comes after write_into so that this record's database, not the common one's, ends up under
  // "db". The loop below then skips that field.
  m.set("db", db.serialize());
  for (const auto& f : own_fields())
    if (f.keys.front() != "db") m.set(f.keys.front(), f.write(*this));
  return m;
}

}  // namespace ostrivel::config
