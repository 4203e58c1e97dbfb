/*
 * Turns the JSON settings of live rooms into a LiveConfig and describes the same settings, with
 * their defaults, as a schema record. read_live_config checks the top level and hands the gift
 * section to read_gift_set, which reads each entry with read_gift; a wrong type or range at any
 * level empties the whole result, so a caller gets a complete configuration or none. Objects and
 * arrays are both accepted, and Record hides the difference. live_default_json supplies the
 * defaults of the schema, and catalogue_of turns the configured gifts into the list to use.
 */
#include "live/config.hpp"

#include <limits>

#include "base/time/bounds.hpp"

namespace plugin_live {
namespace {

// nlohmann::json may hold a non-negative integer as signed or unsigned: parsed text gives
// unsigned, a value built from a C++ int gives signed. Both are taken; negative numbers and
// fractions, 5.0 included, come back empty.
std::optional<std::uint64_t> u64_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
std::optional<std::int32_t> i32_of(const json& v) {
  // The unsigned case comes first because is_number_integer is true for unsigned values too. Read
  // as int64, 18446744073709551615 would turn into -1 and pass the range test below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(i);
}

// The members of an object or, by position, of an array: `names` in declaration order.
struct Record {
  // Borrowed, as are the pointers that get returns: the JSON passed in has to outlive both.
  const json& v;
  std::vector<const char*> names;
  // Gives nullptr for a missing member but a pointer to a JSON null for one that is present and
  // null, so callers can treat the two differently. i has to be an index into names.
  const json* get(std::size_t i) const {
    if (v.is_object()) {
      auto it = v.find(names[i]);
      return it == v.end() ? nullptr : &*it;
    }
    return i < v.size() ? &v[i] : nullptr;
  }
};

std::optional<GiftResourceType> read_resource_type(const json& v) {
  if (v.is_string()) return resource_type_from(v.get_ref<const std::string&>());
  // An object with a single null member also names a type: {"svg": null} reads like "svg", while
  // {"svg": 1} is refused.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return resource_type_from(v.begin().key());
  return std::nullopt;
}

std::optional<GiftItem> read_gift(const json& v) {
  // Six elements reach is_combo, the last required member, and ten fill every position. Objects
  // may carry unknown members, which are ignored.
  if (!v.is_object() && !(v.is_array() && v.size() >= 6 && v.size() <= 10)) return std::nullopt;
  Record r{v, {"id", "name", "icon", "price", "animation", "is_combo", "resource_type", "category", "sort_order", "enabled"}};
  GiftItem g;
  const json *id = r.get(0), *name = r.get(1), *icon = r.get(2), *price = r.get(3), *anim = r.get(4), *combo = r.get(5);
  if (!id || !id->is_string() || !name || !name->is_string() || !icon || !icon->is_string() || !price || !combo ||
      !combo->is_boolean())
    return std::nullopt;
  g.id = id->get<std::string>();
  g.name = name->get<std::string>();
  g.icon = icon->get<std::string>();
  auto p = i32_of(*price);
  if (!p) return std::nullopt;
  g.price = *p;
  // Null counts as absent for this member alone. The array form needs that, since position 4 has
  // to exist before is_combo can follow at 5.
  if (anim && !anim->is_null()) {
    if (!anim->is_string()) return std::nullopt;
    g.animation = anim->get<std::string>();
  }
  g.is_combo = combo->get<bool>();
  // From here on a missing member keeps the value GiftItem starts with, but a present null is a
  // wrong type and refuses the gift.
  if (const json* t = r.get(6)) {
    auto rt = read_resource_type(*t);
    if (!rt) return std::nullopt;
    g.resource_type = *rt;
  }
  if (const json* c = r.get(7)) {
    if (!c->is_string()) return std::nullopt;
    g.category = c->get<std::string>();
  }
  if (const json* s = r.get(8)) {
    auto so = i32_of(*s);
    if (!so) return std::nullopt;
    g.sort_order = *so;
  }
  if (const json* e = r.get(9)) {
    if (!e->is_boolean()) return std::nullopt;
    g.enabled = e->get<bool>();
  }
  return g;
}

// Writes into c as it goes, so c may be half changed when this returns false; read_live_config
// then drops it. The window is required, the gift list is not.
bool read_gift_set(const json& v, LiveConfig& c) {
  if (!v.is_object() && !(v.is_array() && v.size() == 2)) return false;
  Record r{v, {"gifts", "combo_window_secs"}};
  const json* gifts = r.get(0);
  const json* window = r.get(1);
  if (!window) return false;
  auto w = u64_of(*window);
  if (!w || *w > ostrivel::base::kMaxDurationSecs) return false;
  c.combo_window_secs = *w;
  // Cleared first so that configured gifts replace the list instead of adding to it. Without a
  // gifts member it stays empty.
  c.gifts.clear();
  if (gifts) {
    if (!gifts->is_array()) return false;
    for (const auto& e : *gifts) {
      auto g = read_gift(e);
      if (!g) return false;
      c.gifts.push_back(std::move(*g));
    }
  }
  return true;
}

}  // namespace

std::optional<LiveConfig> read_live_config(const json& v) {
  // Eight elements leave out only report_retention_days. The other optional members, at positions
  // 5 and 6, therefore have to be present and valid in the array form.
  if (!v.is_object() && !(v.is_array() && (v.size() == 8 || v.size() == 9))) return std::nullopt;
  Record r{v, {"max_audience", "max_link_mic", "enable_gifts", "enable_pk", "enable_robots", "allow_any_user_start_live",
               "gift", "pk_duration_secs", "report_retention_days"}};
  LiveConfig c;
  auto need_u64 = [&](std::size_t i, std::uint64_t& out) {
    const json* x = r.get(i);
    if (!x) return false;
    auto u = u64_of(*x);
    if (!u) return false;
    out = *u;
    return true;
  };
  // `required` only decides about absence: a missing optional flag leaves `out` at its default,
  // while a present one of the wrong type fails either way.
  auto need_bool = [&](std::size_t i, bool& out, bool required) {
    const json* x = r.get(i);
    if (!x) return !required;
    if (!x->is_boolean()) return false;
    out = x->get<bool>();
    return true;
  };
  // The chain runs left to right, so pk_duration_secs has been read by the time it is compared
  // with the limit.
  if (!need_u64(0, c.max_audience) || !need_u64(1, c.max_link_mic) || !need_bool(2, c.enable_gifts, true) ||
      !need_bool(3, c.enable_pk, true) || !need_bool(4, c.enable_robots, true) ||
      !need_bool(5, c.allow_any_user_start_live, false) || !need_u64(7, c.pk_duration_secs) ||
      c.pk_duration_secs > ostrivel::base::kMaxDurationSecs)
    return std::nullopt;
  if (const json* g = r.get(6); g && !read_gift_set(*g, c)) return std::nullopt;
  if (const json* d = r.get(8)) {
    auto u = u64_of(*d);
    // Compared in 64 bits before narrowing: the cast alone would turn 4294967296 into 0, which the
    // schema describes as unlimited.
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    c.report_retention_days = static_cast<std::uint32_t>(*u);
  }
  return c;
}

// The values come from a default-constructed LiveConfig, so a default changed there reaches the
// schema as well. The gift list is an explicit empty array because read_gift_set refuses a null.
json live_default_json() {
  const LiveConfig d;
  return json{{"max_audience", d.max_audience},
              {"max_link_mic", d.max_link_mic},
              {"enable_gifts", d.enable_gifts},
              {"enable_pk", d.enable_pk},
              {"enable_robots", d.enable_robots},
              {"allow_any_user_start_live", d.allow_any_user_start_live},
              {"gift", json{{"gifts", json::array()}, {"combo_window_secs", d.combo_window_secs}}},
              {"pk_duration_secs", d.pk_duration_secs},
              {"report_retention_days", d.report_retention_days}};
}

ostrivel::sdk::config::PluginSchemaRecord live_config_schema() {
  namespace sc = ostrivel::sdk::config;
  using sc::FieldType;
  sc::PluginSchemaRecord r;
  r.version = "0.1.0";
  r.title = "Live Plugin Configuration";
  r.description = "Live streaming room extension plugin";
  // Has to be set before the fields are built: f looks each default up here with at(), which
  // throws for a name that live_default_json lacks.
  r.defaults = live_default_json();
  auto ranged = [](double lo, double hi) {
    FieldType t = FieldType::integer();
    t.min = lo;
    t.max = hi;
    return t;
  };
  // A double cannot hold 2^64 - 1 and rounds it to 2^64, so this bound is approximate; u64_of does
  // the exact check.
  const FieldType count = ranged(0, 18446744073709551615.0);
  const FieldType i32 = ranged(-2147483648.0, 2147483647.0);
  auto item = [](const char* name, FieldType type, const char* label, const char* description, json def) {
    return sc::labelled_field(name, std::move(type), label, description, std::move(def));
  };
  FieldType gift_item{FieldType::Kind::Object};
  gift_item.fields = {
      item("id", FieldType::string(), "ID", "Gift id", ""),
      item("name", FieldType::string(), "Name", "Display name", ""),
      item("icon", FieldType::string(), "Icon", "Icon shown with the gift", ""),
      item("price", i32, "Price", "Value of one gift", 0),
      item("animation", FieldType::string(), "Animation", "Animation played (optional)", nullptr),
      item("is_combo", FieldType::boolean(), "Combo", "Gifts of this kind combine into combos", false),
      item("resource_type", FieldType::select({{"emoji", "Emoji", std::nullopt}, {"image", "Image", std::nullopt},
                                               {"svg", "SVG", std::nullopt}, {"mp4", "MP4", std::nullopt}}),
           "Resource Type", "Kind of the gift's resource", "emoji"),
      item("category", FieldType::string(), "Category", "Catalogue category", ""),
      item("sort_order", i32, "Sort Order", "Place in the catalogue", 0),
      item("enabled", FieldType::boolean(), "Enabled", "Offered to viewers", true),
  };
  FieldType gifts{FieldType::Kind::Array};
  gifts.item = {gift_item};
  FieldType gift{FieldType::Kind::Object};
  // These names carry the "gift." prefix, while the defaults are nested, hence the lookup in two
  // steps below.
  gift.fields = {
      item("gift.gifts", gifts, "Gifts", "Gift catalogue (empty: the built-in gifts)", json::array()),
      item("gift.combo_window_secs", count, "Combo Window", "Seconds within which equal gifts form a combo",
           r.defaults["gift"]["combo_window_secs"]),
  };
  auto f = [&](const char* name, FieldType type, const char* label, const char* description) {
    auto field = sc::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
    field.required = true;
    return field;
  };
  r.fields = {
      f("max_audience", count, "Max Audience", "Maximum audience per live room"),
      f("max_link_mic", count, "Max Link Mic", "Maximum viewers on the microphone at once"),
      f("enable_gifts", FieldType::boolean(), "Enable Gifts", "Viewers may send gifts"),
      f("enable_pk", FieldType::boolean(), "Enable PK", "Rooms may fight PK battles"),
      f("enable_robots", FieldType::boolean(), "Enable Robots", "Robots may feed remote streams into rooms"),
      f("allow_any_user_start_live", FieldType::boolean(), "Anyone May Go Live", "Any user may start a live show"),
      f("gift", gift, "Gifts", "Gift catalogue settings"),
      f("pk_duration_secs", count, "PK Duration", "Length of a PK battle in seconds"),
      f("report_retention_days", ranged(0, 4294967295.0), "Report Retention", "Days live reports are kept (0 = unlimited)"),
  };
  // These three may be left out of a section; the others are required.
  for (auto& x : r.fields)
    if (x.name == "allow_any_user_start_live" || x.name == "gift" || x.name == "report_retention_days")
      x.required = false;
  // Collected from r.fields, so a new field joins the group without a second list to maintain.
  std::vector<std::string> names;
  for (const auto& x : r.fields) names.push_back(x.name);
  r.groups = std::vector<sc::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

// The manager is temporary and serves to apply its rule for repeated ids: two entries "rose"
// priced 1 and 5 leave one, priced 5. The built-in gifts stand in only when nothing is left.
std::vector<GiftItem> catalogue_of(const LiveConfig& c) {
  GiftManager m(c.gifts);  // the last entry of an id replaces the earlier ones
  auto all = m.all();
  return all.empty() ? builtin_gifts() : all;
}

}  // namespace plugin_live
