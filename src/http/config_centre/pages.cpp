/*
 * Builds the configuration centre's HTML: a main page with a tab and an iframe per section, a page
 * per section holding its form, and a notice page for a name without a schema. render_config_page
 * gathers schema and values, form_markup lays the fields out in group tabs or a flat list,
 * render_config_form_html settles a field's label, help and value, and control turns its type into
 * an input, recursing through nested_field for objects and lists. Everything is returned as
 * strings; the only shared state is constant tables. Names, schema texts and values are escaped
 * once, where they enter the markup.
 */
#include "http/config_centre/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "base/strings.hpp"
#include "config/manager.hpp"
#include "yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "http/config_centre/labels.hpp"
#include "http/config_centre/script.hpp"

namespace ostrivel::http {
namespace {

using nlohmann::json;

// A Chinese and an English text for one key. The struct holds bare pointers and owns nothing, so a
// row must point at string literals or other text that lives as long as the program.
struct Texts {
  const char* zh;
  const char* en;
};

// Built on the first call and kept for the life of the program, so iterators and the string_view
// keys, which view literals, stay valid. Keys match whole and by case: "rtmp" finds its row,
// "RTMP" does not and gets the general title of plugin_page_title.
const std::map<std::string_view, Texts>& page_titles() {
  static const std::map<std::string_view, Texts> t = {
      {"global", {"全局配置", "Global Configuration"}},
      {"rtmp", {"RTMP 推拉流协议配置", "RTMP Streaming Protocol Settings"}},
      {"rtsp", {"RTSP 推拉流协议配置", "RTSP Streaming Protocol Settings"}},
      {"flv", {"HTTP-FLV 拉流配置", "HTTP-FLV Streaming Settings"}},
      {"hls", {"HLS 切片输出配置", "HLS Segment Output Settings"}},
      {"mp4", {"MP4 录制与回放配置", "MP4 Recording & Playback Settings"}},
      {"webrtc", {"WebRTC WHIP/WHEP 推拉流配置", "WebRTC WHIP/WHEP Streaming Settings"}},
      {"srt", {"SRT 安全可靠传输配置", "SRT Secure Reliable Transport Settings"}},
      {"gb28181", {"GB28181 国标视频监控配置", "GB28181 Video Surveillance Settings"}},
      {"webtransport", {"WebTransport 传输协议配置", "WebTransport Protocol Settings"}},
      {"snap", {"视频截图捕获配置", "Video Snapshot Capture Settings"}},
      {"debug", {"调试与性能分析配置", "Debugging & Profiling Settings"}},
      {"homekit", {"Apple HomeKit 集成配置", "Apple HomeKit Integration Settings"}},
      {"room", {"多用户房间管理配置", "Multi-User Room Management Settings"}},
      {"sei", {"SEI 信息注入配置", "SEI Information Injection Settings"}},
      {"onvif", {"ONVIF 设备发现与管理配置", "ONVIF Device Discovery & Management Settings"}},
      {"transcode", {"FFmpeg 转码配置", "FFmpeg Transcoding Settings"}},
      {"alsa", {"ALSA 音频采集配置", "ALSA Audio Capture Settings"}},
      {"v4l2", {"V4L2 摄像头采集配置", "V4L2 Camera Capture Settings"}},
      {"crontab", {"定时录制与任务调度配置", "Scheduled Recording & Task Settings"}},
      {"logrotate", {"日志轮转管理配置", "Log Rotation Management Settings"}},
      {"report", {"指标上报采集配置", "Metrics Report Collection Settings"}},
      {"mix", {"混流合成配置", "Stream Mixing & Composition Settings"}},
      {"test", {"测试与自动化配置", "Testing & Automation Settings"}},
      {"crypto", {"视频流加密配置", "Video Stream Encryption Settings"}},
      {"cluster", {"集群管理与节点发现配置", "Cluster Management & Node Discovery Settings"}},
  };
  return t;
}

// Keys are the group names that a schema lists under "groups". A group without a row is still
// shown, under its bare name, because config_group_title falls back to that.
const std::map<std::string_view, Texts>& group_titles() {
  static const std::map<std::string_view, Texts> t = {
      {"specific", {"专属配置", "Specific Config"}}, {"admin", {"管理后台", "Admin"}},     {"db", {"数据库", "Database"}},
      {"publish", {"发布配置", "Publish"}},          {"subscribe", {"订阅配置", "Subscribe"}}, {"tcp", {"TCP 配置", "TCP"}},
      {"network", {"网络配置", "Network"}},          {"udp", {"UDP 配置", "UDP"}},             {"http", {"HTTP 配置", "HTTP"}},
      {"quic", {"QUIC 配置", "QUIC"}},               {"log", {"日志配置", "Log"}},             {"sip", {"SIP 配置", "SIP"}},
      {"sync", {"同步配置", "Sync"}},                {"role", {"角色配置", "Role"}},           {"routing", {"路由配置", "Routing"}},
      {"allocation", {"资源分配", "Allocation"}},    {"relay", {"中继配置", "Relay"}},         {"meeting", {"会议配置", "Meeting"}},
      {"live", {"直播配置", "Live"}},                {"pk", {"PK 配置", "PK"}},
  };
  return t;
}

// Not every titled group has a row here: "specific" has none, so its tab takes the description
// that the schema's own group record gives, or shows no description at all.
const std::map<std::string_view, Texts>& group_descriptions() {
  static const std::map<std::string_view, Texts> t = {
      {"admin", {"管理后台面板配置", "Admin panel configuration"}},
      {"db", {"数据库连接配置", "Database configuration"}},
      {"publish", {"发布者配置（覆盖全局设置）", "Publisher configuration (overrides global settings)"}},
      {"subscribe", {"订阅者配置（覆盖全局设置）", "Subscriber configuration (overrides global settings)"}},
      {"tcp", {"TCP 传输配置（覆盖全局设置）", "TCP transport configuration (overrides global settings)"}},
      {"network", {"公网地址配置（覆盖全局设置）", "Public network address configuration (overrides global settings)"}},
      {"udp", {"UDP 传输配置（覆盖全局设置）", "UDP transport configuration (overrides global settings)"}},
      {"http", {"HTTP 传输配置（覆盖全局设置）", "HTTP transport configuration (overrides global settings)"}},
      {"quic", {"QUIC 传输配置（覆盖全局设置）", "QUIC transport configuration (overrides global settings)"}},
      {"log", {"日志输出配置", "Log output configuration"}},
      {"sip", {"SIP 信令配置", "SIP signaling configuration"}},
      {"sync", {"同步配置", "Sync configuration"}},
      {"role", {"角色配置", "Role configuration"}},
      {"routing", {"路由配置", "Routing configuration"}},
      {"allocation", {"资源分配配置", "Resource allocation configuration"}},
      {"relay", {"中继配置", "Relay configuration"}},
      {"meeting", {"会议配置", "Meeting configuration"}},
      {"live", {"直播配置", "Live configuration"}},
      {"pk", {"PK 配置", "PK configuration"}},
  };
  return t;
}

// Walks `values` one key per dotted part: "publish.max_count" steps into "publish" and then finds
// "max_count" there. A missing key, or a scalar or list met before the last part, ends the walk
// with nullptr. A key that itself holds a dot is never matched, since the name is split at each
// dot. The result points into `values`, which must outlive it, and a key that is present with null
// gives a pointer to that null, not nullptr.
const json* lookup(const json& values, std::string_view dotted) {
  const json* cur = &values;
  std::size_t i = 0;
  while (true) {
    auto dot = dotted.find('.', i);
    std::string part(dotted.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    i = dot + 1;
  }
}

// Returns the attribute with a leading space, so calls can be joined straight after a tag name or
// another attribute. Only the value is escaped; the name goes in as it is and has to be a literal.
// A value passed here must be raw text, or its "&" would be escaped a second time.
std::string attr(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, escape_html(value));
}

// Reads a text member without throwing: a non-object, a missing key and a member of another type
// all give the fallback. A numeric "label": 5 therefore counts as no label.
std::string str_member(const json& o, const char* key, std::string fallback = {}) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The value as a control shows it: null empty, texts as they are, anything else as compact JSON.
std::string value_text(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. The default
  // handler throws there, and one bad byte in a stored value would cost the whole page.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty placeholder counts as none, so that control falls back to its generated text instead of
// showing a blank hint.
std::optional<std::string> placeholder_hint(const json& field) {
  if (!field.is_object()) return std::nullopt;
  auto h = field.find("ui_hints");
  if (h == field.end() || !h->is_object()) return std::nullopt;
  std::string p = str_member(*h, "placeholder");
  if (p.empty()) return std::nullopt;
  return p;
}

// Applies to fields whose whole name is "level" or "log_level", and to the five values listed. A
// nullopt leaves the schema's own option label in place, so an extra level added to a schema still
// shows.
std::optional<std::pair<const char*, const char*>> log_level_option_label(std::string_view field, std::string_view value) {
  if (field != "level" && field != "log_level") return std::nullopt;
  if (value == "trace") return std::pair{"追踪", "Trace"};
  if (value == "debug") return std::pair{"调试", "Debug"};
  if (value == "info") return std::pair{"信息", "Info"};
  if (value == "warn") return std::pair{"警告", "Warning"};
  if (value == "error") return std::pair{"错误", "Error"};
  return std::nullopt;
}

// A duration without a unit is taken as seconds. A unit outside the four known ones is returned as
// the schema spells it, and the caller escapes it.
std::string duration_unit(const json& field) {
  const std::string u = str_member(field, "unit", "s");
  if (u == "h") return "小时";
  if (u == "m") return "分钟";
  if (u == "s") return "秒";
  if (u == "ms") return "毫秒";
  return u;
}

// Emits only those limits that the schema gives as numbers, so a "min" given as text is dropped
// and does not reach the browser. For min 1 and max 10 the result is ` min="1" max="10"`.
std::string bounds(const json& field) {
  std::string out;
  for (const char* k : {"min", "max", "step"}) {
    auto it = field.find(k);
    if (it != field.end() && it->is_number()) out += attr(k, it->dump());
  }
  return out;
}

constexpr const char* kAddressPattern =
    "^(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$|^([0-9a-fA-F:]{2,})$";
constexpr const char* kUrlPattern = "^(https?|stun|turn)://[^\\s/$.?#].[^\\s]*$";

// Declared ahead because the recursion is mutual: control calls array_control and object_control,
// these call nested_field for their members, and nested_field calls control again. The depth
// follows the nesting of the schema, not that of the values.
std::string nested_field(const std::string& full, const json& current, const json& field);

// Gives the text for inputs that hold whole numbers from zero up. Anything else, such as null, -5,
// 1.5 or "30", shows as "0". The unsigned case is tested first because is_number_integer is true
// for unsigned numbers too, and reading 18446744073709551615 as int64 would turn it into -1 and
// show "0".
std::string non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.dump();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.dump();
  return "0";
}

// The list editor: one row per item, a row editor per object item; never a JSON text area.
std::string array_control(const std::string& name, const json& current, const json& field) {
  // A list without an item type is a list of texts. The contains test has to come first:
  // operator[] on a const json must not be given a missing key.
  const json item_type = field.is_object() && field.contains("item_type") ? field["item_type"] : json("string");
  // Only an item type that is itself an object with "type": "object" gets the row editor with
  // sub-fields. Any other item type is edited as one text input per item.
  const bool objects = item_type.is_object() && str_member(item_type, "type") == "object";
  const json item_fields = objects && item_type.contains("fields") && item_type["fields"].is_array() ? item_type["fields"] : json::array();
  const std::string label = str_member(field, "label", "Item");
  std::string items;
  if (current.is_array()) {
    for (std::size_t i = 0; i < current.size(); ++i) {
      const json& item = current[i];
      if (!objects) {
        // The handlers read the list's name and the row's index from data attributes and do not
        // carry the name in their own text. The browser undoes HTML escaping before it runs an
        // onclick, so a quote in an inlined name would break the call.
        items += fmt::format(
            "<div class=\"array-item\" data-index=\"{}\"><input type=\"text\" class=\"array-input\"{} "
            "onchange=\"updateArrayItem(this.closest('.array-field').dataset.name, Number(this.parentElement.dataset.index), this.value)\">"
            "<button type=\"button\" class=\"btn-remove\" title=\"删除\" "
            "onclick=\"removeArrayItem(this.closest('.array-field').dataset.name, Number(this.parentElement.dataset.index))\">✕</button></div>",
            i, attr("value", value_text(item)));
        continue;
      }
      std::string inner;
      for (const auto& f : item_fields) {
        const std::string sub = str_member(f, "name");
        // An item that is not an object, or that lacks the member, gives null here, which the
        // control shows as empty or unchecked. The row keeps all its inputs either way.
        const json v = item.is_object() && item.contains(sub) ? item[sub] : json();
        // The member's full name carries the item's position: member "host" of the second item of
        // "servers" is "servers[1].host". The index counts from 0, as data-index does.
        inner += nested_field(fmt::format("{}[{}].{}", name, i, sub), v, f);
      }
      // The visible title counts from 1 while data-index counts from 0, so the first row reads
      // "Item #1" and has index 0. The inner markup is already escaped by nested_field and must
      // not be escaped again.
      items += fmt::format(
          "<div class=\"array-item object-item\" data-index=\"{}\"><div class=\"object-item-header\"><span class=\"object-item-title\">{} #{}</span>"
          "<button type=\"button\" class=\"btn-remove\" title=\"删除\" "
          "onclick=\"removeObjectArrayItem(this.closest('.array-field').dataset.name, Number(this.closest('.object-item').dataset.index))\">✕</button>"
          "</div><div class=\"object-item-content\">{}</div></div>",
          i, escape_html(label), i + 1, inner);
    }
  }
  // The two add buttons call different functions because a new object row needs its sub-fields,
  // while a plain row is one text input.
  const char* add = objects ? "<button type=\"button\" class=\"btn-add\" onclick=\"addObjectArrayItem(this.closest('.array-field').dataset.name)\">+ 添加</button>"
                            : "<button type=\"button\" class=\"btn-add\" onclick=\"addArrayItem(this.closest('.array-field').dataset.name)\">+ 添加项</button>";
  // The whole item type travels in data-item-type as JSON, so the sub-fields of an object item are
  // at hand in the page even when the list is empty. The attribute is in single quotes, which
  // holds because escape_html replaces both kinds of quote.
  return fmt::format("<div class=\"array-field\"{} data-item-type='{}'><div class=\"array-items\">{}</div>{}</div>", attr("data-name", name),
                     escape_html(item_type.dump(-1, ' ', false, json::error_handler_t::replace)), items, add);
}

// Only an object-shaped "value_type" with a "type" member sets the kind; any other form leaves it
// at "string". The kind goes into data-value-type, while each value is shown in a plain text input
// whatever its kind.
std::string map_control(const std::string& name, const json& current, const json& field) {
  const std::string kind = field.contains("value_type") ? str_member(field["value_type"], "type", "string") : "string";
  std::string entries;
  if (current.is_object()) {
    std::size_t i = 0;
    for (const auto& [k, v] : current.items()) {
      // A null value is written out as "null", unlike in value_text, so that it can be told from
      // an empty text in the same input.
      const std::string text = v.is_null() ? "null" : value_text(v);
      entries += fmt::format(
          "<div class=\"map-entry\" data-index=\"{}\"><input type=\"text\" class=\"map-key\"{} placeholder=\"键\" "
          "onchange=\"updateMapEntry(this.closest('.map-field').dataset.name, Number(this.parentElement.dataset.index), this, 'key')\">"
          "<span class=\"map-separator\">:</span><input type=\"text\" class=\"map-value\"{} placeholder=\"值\" "
          "onchange=\"updateMapEntry(this.closest('.map-field').dataset.name, Number(this.parentElement.dataset.index), this, 'value')\">"
          "<button type=\"button\" class=\"btn-remove\" title=\"删除\" "
          "onclick=\"removeMapEntry(this.closest('.map-field').dataset.name, Number(this.parentElement.dataset.index))\">✕</button></div>",
          i++, attr("value", k), attr("value", text));
    }
  }
  return fmt::format("<div class=\"map-field\"{}{}><div class=\"map-entries\">{}</div><button type=\"button\" class=\"btn-add\" "
                     "onclick=\"addMapEntry(this.closest('.map-field').dataset.name)\">+ 添加键值对</button></div>",
                     attr("data-name", name), attr("data-value-type", kind), entries);
}

// Draws an object field as an open, foldable block with one nested control per schema record. The
// members come from the schema, so a key that the value holds but the schema does not name gets no
// control.
std::string object_control(const std::string& name, const json& current, const json& field) {
  std::string inner;
  if (field.contains("fields") && field["fields"].is_array())
    for (const auto& f : field["fields"]) {
      const std::string sub = str_member(f, "name");
      // Nested records may carry a prefix ("meeting.enable", "pk.enable"): the control is named by the
      // path of the value it edits ("live.pk.enable").
      const std::string key = sub.rfind('.') == std::string::npos ? sub : sub.substr(sub.rfind('.') + 1);
      const std::string full = name + "." + key;
      // A member missing from the value is passed on as null and shows as empty or unchecked. The
      // nested record's own "default" is not looked at here; render_config_form_html does that for
      // top-level fields only.
      const json v = current.is_object() && current.contains(key) ? current[key] : json();
      inner += nested_field(full, v, f);
    }
  return fmt::format("<div class=\"object-field\"{}><details open><summary>{}</summary><div class=\"object-content\">{}</div></details></div>",
                     attr("data-name", name), escape_html(str_member(field, "label", name)), inner);
}

struct ControlOptions {
  // True for a field that stands directly in the form, false for one inside an object or a list
  // item. A nested field gets no placeholder hint, no log level names, no bilingual option texts,
  // no pattern and no map editor.
  bool top = true;
  std::string scope;
};

// Maps a field type to its input. The order of the tests matters only at the end: a type that no
// branch takes, and a map inside an object or list, falls through to the plain text input. The
// data-type attribute records how the text is to be read back, so a port and a duration both say
// "integer" while their schema types differ.
std::string control(const std::string& name, const std::string& kind, const json& value, const json& field, const ControlOptions& o) {
  const std::string n = attr("name", name);
  if (kind == "boolean")
    return fmt::format("<label class=\"switch\"><input type=\"checkbox\" data-type=\"boolean\"{}{}><span class=\"slider\"></span></label>", n,
                       value.is_boolean() && value.get<bool>() ? " checked" : "");
  if (kind == "integer" || kind == "number") {
    // A boolean stored for a number field is shown as 1 or 0, because a number input does not
    // accept "true" and would appear empty.
    std::string shown = value.is_boolean() ? (value.get<bool>() ? "1" : "0") : value_text(value);
    // A number field without a step takes fractions, as its save does (a browser's default step is 1).
    const auto step = field.find("step");
    // This cannot collide with the "step" from bounds: that one is written only when the schema's
    // step is a number, and this one only when it is not. An integer field gets neither and keeps
    // the browser's step of 1.
    const bool any_step = kind == "number" && (step == field.end() || !step->is_number());
    return fmt::format("<input type=\"number\"{}{}{}{} placeholder=\"请输入数字\"{}>", attr("data-type", kind == "number" ? "number" : "integer"), n,
                       bounds(field), any_step ? attr("step", "any") : std::string(), attr("value", shown));
  }
  if (kind == "port")
    return fmt::format("<input type=\"number\" data-type=\"integer\"{} min=\"1\" max=\"65535\" placeholder=\"端口号 (1-65535)\"{}>", n,
                       attr("value", non_negative(value)));
  // Both show a number with its unit beside it, but a duration's unit is translated and defaults
  // to seconds, while a size's unit is shown as the schema gives it and is blank when absent. The
  // unit is display only: the input holds the bare number, so 30 with unit "s" is sent as 30.
  if (kind == "duration" || kind == "size") {
    const std::string unit = kind == "duration" ? duration_unit(field) : str_member(field, "unit");
    return fmt::format("<div class=\"duration-field\"><input type=\"number\" data-type=\"integer\"{} min=\"0\"{}{}><span class=\"duration-unit\">{}</span></div>",
                       n, kind == "size" ? bounds(field) : std::string(), attr("value", non_negative(value)), escape_html(unit));
  }
  if (kind == "ip_address")
    return fmt::format("<input type=\"text\" data-type=\"string\"{} placeholder=\"IP 地址 (IPv4/IPv6)\"{} title=\"请输入有效的 IPv4 或 IPv6 地址\"{}>", n,
                       attr("pattern", kAddressPattern), attr("value", value.is_string() ? value.get<std::string>() : ""));
  if (kind == "url")
    return fmt::format("<input type=\"url\" data-type=\"string\"{} placeholder=\"URL 地址\"{} title=\"请输入有效的 URL (支持 http/https/stun/turn 协议)\"{}>", n,
                       attr("pattern", kUrlPattern), attr("value", value.is_string() ? value.get<std::string>() : ""));
  if (kind == "password") {
    // The secret itself never reaches the page: a set value shows as the mask.
    const std::string shown = value_text(value).empty() ? "" : std::string(config_store::kSecretMask);
    return fmt::format("<input type=\"password\" data-type=\"password\"{} placeholder=\"请输入密码\" autocomplete=\"current-password\"{}>", n,
                       attr("value", shown));
  }
  // Only a non-empty hint of a top-level field replaces the generated text, which is the prompt
  // followed by the field's full name.
  const std::string placeholder = (o.top ? placeholder_hint(field) : std::nullopt).value_or("请输入" + name);
  if (kind == "text_area")
    return fmt::format("<textarea data-type=\"string\"{} rows=\"4\"{}>{}</textarea>", n, attr("placeholder", placeholder), escape_html(value_text(value)));
  if (kind == "select") {
    // Numbers and booleans are compared with the options as text, so a value of 3 selects the
    // option "3". When no option matches, none is marked as selected and the browser shows the
    // first one, which may not be the value in force.
    const std::string cur = value.is_string() ? value.get<std::string>() : (value.is_number() || value.is_boolean()) ? value_text(value) : "";
    std::string out = fmt::format("<select data-type=\"string\"{}>", n);
    if (field.contains("options") && field["options"].is_array())
      for (const auto& opt : field["options"]) {
        const std::string v = str_member(opt, "value");
        const std::string label = str_member(opt, "label", v);
        std::string zh = label, en = label;
        // The level names replace the option's label in both languages. The option's value stays
        // as the schema gives it, so "warn" is what gets sent even though the page shows "警告".
        if (auto ll = o.top ? log_level_option_label(name, v) : std::nullopt) {
          zh = ll->first;
          en = ll->second;
        }
        // A top-level option carries both texts, with the Chinese one visible at first. A nested
        // option has the schema's single label and stays the same in either language.
        out += o.top ? fmt::format("<option{}{}{}{}>{}</option>", attr("value", v), attr("data-zh", zh), attr("data-en", en),
                                   v == cur ? " selected" : "", escape_html(zh))
                     : fmt::format("<option{}{}>{}</option>", attr("value", v), v == cur ? " selected" : "", escape_html(label));
      }
    return out + "</select>";
  }
  if (kind == "array") return array_control(name, value, field);
  if (kind == "object") return object_control(name, value, field);
  // The map editor is for top-level maps only. A nested map goes on to the text input below, where
  // value_text shows it as compact JSON such as {"a":1}.
  if (kind == "map" && o.top) return map_control(name, value, field);
  std::string extra;
  // The test is a plain substring match on the full name, so "username" and "db.user" both get the
  // hint, and so does a nested field below a path that contains "user".
  if (name.find("user") != std::string::npos) extra += " autocomplete=\"username\"";
  if (o.top) {
    const std::string pattern = str_member(field, "pattern");
    // The pattern also serves as the title, which browsers show with their message when the input
    // does not match, so the user can see the rule.
    if (field.contains("pattern") && field["pattern"].is_string()) extra += attr("pattern", pattern) + attr("title", pattern);
  }
  // Only the type "string" is marked as "string". A type that has no branch of its own is marked
  // as "text", which keeps the two apart for whoever reads the form.
  return fmt::format("<input type=\"text\"{}{}{}{}{}>", attr("data-type", kind == "string" ? "string" : "text"), n,
                     attr("placeholder", placeholder), extra, attr("value", value_text(value)));
}

// Draws one member of an object or list item. Its label and help come from the schema alone, in
// one language; the built-in labels are looked up only for top-level fields. Without a label the
// full path is shown, such as "live.pk.enable".
std::string nested_field(const std::string& full, const json& current, const json& field) {
  const std::string kind = str_member(field, "type", "string");
  const std::string label = str_member(field, "label", full);
  const std::string desc = str_member(field, "description");
  std::string help = desc.empty() ? "" : fmt::format("\n  <div class=\"help-text\">{}</div>", escape_html(desc));
  // The is_object test must come first, since json::value throws on anything that is not an
  // object. Comparing with json(true) makes a text such as "true" count as not set.
  if (field.is_object() && field.value("not_read", json(false)) == json(true))
    help += "\n  <div class=\"help-text not-read\">stored; not read by this server</div>";
  return fmt::format("<div class=\"field\">\n  <label>{}</label>\n  {}{}\n</div>", escape_html(label),
                     control(full, kind, current, field, ControlOptions{false, {}}), help);
}

}  // namespace

// Draws one top-level field. `values` is the whole section and not the field's own value, because
// the field's name may be a dotted path into it. `scope` selects the built-in label row: "global"
// or the plugin name.
std::string render_config_form_html(const json& field, const json& values, std::string_view scope) {
  const std::string name = str_member(field, "name");
  const std::string kind = str_member(field, "type", "string");
  const std::string fallback = str_member(field, "label", name);
  // A built-in row replaces the schema's label and description together. If the row's help text is
  // empty, the schema's description does not come back in its place.
  const auto row = builtin_field_label(scope, name);
  const std::string zh = row ? std::string(row->zh) : fallback;
  const std::string en = row ? std::string(row->en) : fallback;
  const std::string desc = str_member(field, "description");
  const std::string zh_help = row ? std::string(row->zh_help) : desc;
  const std::string en_help = row ? std::string(row->en_help) : desc;
  const bool required = field.is_object() && field.value("required", json(false)) == json(true);
  const json def = field.is_object() && field.contains("default") ? field["default"] : json();
  const json* current = lookup(values, name);
  // The default is used only when the key is absent. A value that is present wins even if it is 0,
  // false, empty or null: with a default of 10 and a stored 0 the input shows 0.
  const json value = current ? *current : def;
  std::string out = fmt::format("<div class=\"field\">\n  <label{}{}>{}{}</label>\n  {}", attr("data-zh", zh), attr("data-en", en), escape_html(zh),
                                required ? "<span class=\"required\">*</span>" : "",
                                control(name, kind, value, field, ControlOptions{true, std::string(scope)}));
  // The help block is written when either language has a text, so with an English text alone the
  // block is there but starts out empty, as the Chinese text is the visible one.
  if (!zh_help.empty() || !en_help.empty())
    out += fmt::format("\n  <div class=\"help-text\"{}{}>{}</div>", attr("data-zh", zh_help), attr("data-en", en_help), escape_html(zh_help));
  if (field.is_object() && field.value("not_read", json(false)) == json(true))
    out += "\n  <div class=\"help-text not-read\" data-zh=\"会被保存，但本服务器不读取\" data-en=\"stored; not read by this server\">"
           "会被保存，但本服务器不读取</div>";
  return out + "\n</div>";
}

namespace {

// Turns a schema into the body of the form. A schema without a "fields" list gives an empty
// string, so the form is still there but has no inputs. `hide` leaves out the fields that
// is_hidden_config_field names; the plugin pages set it and the global page does not.
std::string form_markup(const json& schema, const json& values, bool hide, std::string_view scope) {
  if (!schema.is_object() || !schema.contains("fields") || !schema["fields"].is_array()) return {};
  const json& fields = schema["fields"];
  if (!schema.contains("groups") || !schema["groups"].is_array()) {
    std::string out = "<div class=\"config-fields\">";
    for (const auto& f : fields) {
      // A record without a text name cannot be tested for hiding and is drawn here. The grouped
      // layout below skips such a record, as its groups refer to fields by name.
      if (hide && f.is_object() && f.contains("name") && f["name"].is_string() && is_hidden_config_field(f["name"].get<std::string>())) continue;
      out += render_config_form_html(f, values, scope);
    }
    return out + "</div>";
  }
  // Groups list field names, so the records are first indexed by name. With two records of one
  // name the later one wins. A field that no group lists is not drawn in this layout, so a new
  // schema field has to be put into a group to appear.
  std::map<std::string, json> index;
  for (const auto& f : fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    const std::string n = f["name"].get<std::string>();
    if (hide && is_hidden_config_field(n)) continue;
    index[n] = f;
    // The members of an object field are indexed as well, under the names their records give, so a
    // group can list a member by itself as well as the whole object.
    if (str_member(f, "type") == "object" && f.contains("fields") && f["fields"].is_array())
      for (const auto& sub : f["fields"])
        if (sub.is_object() && sub.contains("name") && sub["name"].is_string()) index[sub["name"].get<std::string>()] = sub;
  }
  // The groups are copied because sorting moves them and the schema is const. The order in which a
  // group lists its own fields is kept.
  std::vector<json> groups(schema["groups"].begin(), schema["groups"].end());
  sort_config_groups(groups);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The same id goes to the content block and to each button's onclick, which is how a button
  // finds its own set of tabs; the two must stay equal. It is built from the clock in
  // milliseconds, for example "tabs_1700000000000", and a clock before 1970 gives "tabs_0" so that
  // no minus sign gets in.
  const std::string tabs_id = fmt::format("tabs_{}", ms < 0 ? 0 : ms);
  std::string buttons, contents;
  bool first = true;
  for (const auto& g : groups) {
    const std::string gname = str_member(g, "name");
    auto [zh, en] = config_group_title(gname);
    buttons += fmt::format("<button type=\"button\" class=\"tab-btn{}\"{}{}{} onclick=\"switchConfigTab(this, '{}')\">{}</button>",
                           first ? " active" : "", attr("data-tab", gname), attr("data-zh", zh), attr("data-en", en), tabs_id, escape_html(zh));
    std::string desc;
    // The built-in bilingual description wins. The schema's own one has a single language and so
    // goes in without the language attributes. With neither, the tab has no description line.
    if (auto d = config_group_description(gname))
      desc = fmt::format("<p class=\"group-desc\"{}{}>{}</p>", attr("data-zh", d->first), attr("data-en", d->second), escape_html(d->first));
    else if (const std::string gd = str_member(g, "description"); !gd.empty())
      desc = fmt::format("<p class=\"group-desc\">{}</p>", escape_html(gd));
    std::string widgets;
    if (g.is_object() && g.contains("fields") && g["fields"].is_array())
      for (const auto& n : g["fields"])
        if (n.is_string()) {
          auto it = index.find(n.get<std::string>());
          // A listed name that is not in the index, because it is hidden or has no record, is
          // skipped without a message.
          if (it != index.end()) widgets += render_config_form_html(it->second, values, scope);
        }
    // Reached when a group lists nothing or when all its names were skipped. The tab is kept and
    // says that it has no items.
    if (widgets.empty())
      widgets = "<p class=\"group-desc\" data-zh=\"暂无配置项\" data-en=\"No configuration items yet\" style=\"color:#999;padding:20px 0;\">暂无配置项</p>";
    contents += fmt::format("<div class=\"tab-content{}\"{}>{}<div class=\"config-fields\">{}</div></div>", first ? " active" : "",
                            attr("data-tab-content", gname), desc, widgets);
    // Only the first group after sorting has the "active" class, on its button and on its content
    // alike. The style sheet hides contents without that class, so exactly one tab is open when
    // the page loads.
    first = false;
  }
  return fmt::format("<div class=\"config-tabs\"><div class=\"tab-buttons\">{}</div><div class=\"tab-contents\"{}>{}</div></div>", buttons,
                     attr("id", tabs_id), contents);
}

// The style sheet shared by all pages. It reaches the page as an argument of fmt::format and never
// as the format string, so its braces need no doubling. Visibility depends on it: .tab-panel and
// .tab-content inside .tab-contents are shown only with "active", and .message only with success,
// error or info.
constexpr std::string_view kStyle = R"CSS(
*{box-sizing:border-box;margin:0}body{font-family:'Inter',system-ui,sans-serif;background:#F5F5F5;color:#1A1A1A}
.header{background:#fff;height:64px;border-bottom:1px solid #E5E5E5;display:flex;align-items:center;justify-content:space-between;padding:0 24px;gap:12px}
.header h1{font-size:18px;font-weight:600;flex:1}.lang-btn{border:1px solid #ccc;border-radius:4px;background:#fff;padding:4px 10px;cursor:pointer}
.lang-btn:hover{background:#eee}.main-layout{display:flex;height:calc(100vh - 64px)}.sidebar{width:260px;background:#fff;border-right:1px solid #E5E5E5;overflow:auto}
.sidebar-header{font-size:12px;color:#888;text-transform:uppercase;letter-spacing:1px;padding:16px}
.tab-btn{display:block;width:100%;text-align:left;font-size:14px;padding:10px 16px;background:transparent;border:0;border-left:3px solid transparent;cursor:pointer}
.tab-btn:hover{background:#f3f3f3}.tab-btn.active{background:#1A1A1A;color:#fff;font-weight:600}
.tab-container{flex:1;padding:24px}.tab-content{background:#fff;border:1px solid #E5E5E5;border-radius:8px}
.tab-panel,.tab-contents>.tab-content{display:none}.tab-panel.active,.tab-contents>.tab-content.active{display:block}
.config-iframe{width:100%;height:calc(100vh - 160px);border:0;border-radius:6px;background:#fff}
.container{max-width:960px;margin:24px auto;padding:0 16px}.card{background:#fff;border:1px solid #E5E5E5;border-radius:8px;padding:20px}
.tab-buttons{display:flex;flex-wrap:wrap;gap:4px;margin-bottom:12px}.tab-buttons .tab-btn{display:inline-block;width:auto;border:1px solid #ddd;border-radius:4px}
.form-group{margin:10px 0}.form-label{display:block;font-weight:600;margin-bottom:4px}.field-help{color:#888;font-size:12px}
input[type=text],input[type=number],input[type=password],select,textarea{width:100%;padding:6px;border:1px solid #ccc;border-radius:4px}
.form-group.modified input,.form-group.modified select,.form-group.modified textarea{border-color:#e69500}
.object-field{border:1px solid #eee;border-radius:6px;padding:8px;margin:8px 0}.actions{margin-top:16px;display:flex;gap:8px}
.btn{padding:8px 16px;border-radius:4px;border:1px solid #ccc;cursor:pointer}.btn-primary{background:#1A1A1A;color:#fff}.btn-danger{color:#b00}
.message{min-height:24px;margin-bottom:8px}.message.error{color:#b00}.message.success{color:#080}
.switch{position:relative;display:inline-block;width:40px;height:22px}.switch input{opacity:0;width:0;height:0}
.slider{position:absolute;inset:0;background:#ccc;border-radius:22px;cursor:pointer}.switch input:checked+.slider{background:#1A1A1A}
.slider:before{content:'';position:absolute;width:16px;height:16px;left:3px;top:3px;background:#fff;border-radius:50%;transition:transform .2s}
.switch input:checked+.slider:before{transform:translateX(18px)}.header-enable{display:flex;align-items:center;gap:6px}
.source-badge{margin-left:8px;font-size:11px;font-weight:400;padding:1px 6px;border-radius:8px;background:#eee;color:#555}
.field{margin:12px 0}.field>label{display:block;font-weight:600;margin-bottom:4px}.help-text{color:#888;font-size:12px;margin-top:2px}
.required{color:#DC2626;margin-left:2px}.field-modified input,.field-modified select,.field-modified textarea{border-color:#e69500}
.field-readonly{background:#f5f5f5;color:#888}.field-lock-icon{margin-left:4px}.validation-msg{color:#DC2626;font-size:12px;margin-top:2px}
.source-label{margin-left:8px;font-size:11px;font-weight:400;padding:1px 6px;border-radius:8px;background:#eee;color:#555}
.source-inherit{background:#f3e8fd}.source-plugin{background:#e0f7fa}.source-stream{background:#fff3e0}.source-default{background:#eee}
.array-field,.map-field{border:1px dashed #ddd;border-radius:6px;padding:6px}.array-item,.map-entry{display:flex;gap:6px;margin:4px 0;align-items:center}
.object-item{display:block;border:1px solid #eee;border-radius:6px;padding:6px}.object-item-header{display:flex;justify-content:space-between}
.map-separator{color:#888}.btn-add{margin-top:4px;border:1px dashed #999;background:#fff;border-radius:4px;padding:2px 8px;cursor:pointer}
.btn-remove{border:0;background:transparent;color:#b00;cursor:pointer}.duration-field{display:flex;gap:6px;align-items:center}
.object-field details{border:1px solid #eee;border-radius:6px;padding:6px}.object-field summary{font-weight:600;cursor:pointer}
.group-desc{color:#666;font-size:13px;margin:4px 0 8px}.readonly-note{color:#666;margin-top:12px}.header-logo{display:flex;align-items:center;gap:12px;flex:1}
.message{display:none}.message.success,.message.error,.message.info{display:block;padding:6px 10px;border-radius:4px}.message.info{color:#1a4fb0}
.source-fallback{background:#fef7e0}.unread-note{background:#fdecea;color:#b00}.source-file{background:#e8f0fe}.source-database{background:#e6f4ea}.source-env{background:#fce8e6}.source-unknown{background:#fef7e0}
)CSS";

// Returns everything up to the closing head tag; the caller adds the body and the closing html
// tag. The title is escaped here, so callers pass raw text.
std::string head(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<link rel=\"icon\" type=\"image/x-icon\" href=\"/admin/favicon.ico\">\n"
      "<link rel=\"shortcut icon\" type=\"image/x-icon\" href=\"/admin/favicon.ico\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n",
      escape_html(title), kStyle);
}

// The buttons call a script function by name, so a page that uses them must also end with
// config_page_script(), as all three page builders do.
constexpr std::string_view kLangButtons =
    "<div class=\"header-lang\"><button class=\"lang-btn\" data-lang=\"zh\" onclick=\"switchLanguage('zh')\">中文</button>"
    "<button class=\"lang-btn\" data-lang=\"en\" onclick=\"switchLanguage('en')\">EN</button></div>";

constexpr std::string_view kLogo =
    "<svg class=\"logo-img\" role=\"img\" aria-label=\"Ostrivel Logo\" viewBox=\"0 0 36 36\" width=\"36\" height=\"36\">"
    "<circle cx=\"18\" cy=\"18\" r=\"16\" fill=\"#1A1A1A\"/><path d=\"M13 11 L26 18 L13 25 Z\" fill=\"#fff\"/></svg>";

// The page shown in place of a form when the plugin has no schema. `exists` chooses between "there
// is such a plugin but nothing to configure" and "no such plugin". The name comes from the caller
// and is escaped both in the title and in the heading; the other texts are literals and go in as
// they are.
std::string notice_page(const std::string& name, bool exists) {
  const char* tzh = exists ? "配置不可用" : "插件未找到";
  const char* ten = exists ? "Config Unavailable" : "Plugin Not Found";
  const char* mzh = exists ? "插件存在但未提供配置界面" : "插件未注册或未启用";
  const char* men = exists ? "Plugin exists but no configuration UI available" : "Plugin not registered or not enabled";
  return head(name + " - Ostrivel Config") + "<body>\n<div class=\"header\"><h1>" + escape_html(name) + "</h1>" +
         std::string(kLangButtons) + "</div>\n<div class=\"container\"><div class=\"card\"><div class=\"no-config-message\"" +
         attr("data-zh", mzh) + attr("data-en", men) + " style=\"text-align: center; padding: 60px 20px; color: #666;\"><h2" +
         attr("data-zh", tzh) + attr("data-en", ten) + " style=\"color: #999; margin-bottom: 16px; font-weight: 500;\">" + tzh +
         "</h2><p>" + mzh + "</p><p style=\"margin-top: 20px;\"><a href=\"/config/page\" style=\"color: #1890ff; text-decoration: none;\" "
         "data-zh=\"← 返回配置中心\" data-en=\"← Back to Config Center\">← 返回配置中心</a></p></div></div></div>\n<script>" +
         std::string(config_page_script()) + "</script>\n</body>\n</html>\n";
}

}  // namespace

// Replaces the five characters that matter in text and in attribute values of either quote style.
// Each character is looked at once, so the "&" of a new entity is not escaped again, but text that
// is already escaped would be: "&lt;" becomes "&amp;lt;". Call it once, on raw text.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string script_json(const json& j) {
  const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Without this, a value holding "</script>" would end the element early. The four characters
    // occur in JSON only inside strings, never as its syntax, so replacing them wherever they
    // appear leaves the document valid.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\'') out += "\\u0027";
    else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. JSON allows them raw in a
      // string, while older JavaScript reads them as line ends.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the sequence; the loop's own step passes the first.
      // Otherwise stray continuation bytes would follow the escape.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An empty name means the global page, which is how render_config_page asks for it. A plugin
// without a row gets the general title, not its own name.
std::pair<std::string, std::string> plugin_page_title(std::string_view name) {
  const auto& t = page_titles();
  auto it = t.find(name.empty() ? std::string_view("global") : name);
  if (it == t.end()) return {"配置", "Configuration"};
  return {it->second.zh, it->second.en};
}

// An unknown group shows its own name in both languages. The result is raw text and the caller
// escapes it.
std::pair<std::string, std::string> config_group_title(std::string_view name) {
  const auto& t = group_titles();
  auto it = t.find(name);
  if (it == t.end()) return {std::string(name), std::string(name)};
  return {it->second.zh, it->second.en};
}

// Returns nullopt for a group without a row, unlike config_group_title, so that the caller can
// turn to the schema's description.
std::optional<std::pair<std::string, std::string>> config_group_description(std::string_view name) {
  const auto& t = group_descriptions();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return std::pair<std::string, std::string>{it->second.zh, it->second.en};
}

// Puts "specific" first and the rest in byte order of their names: tcp, specific, admin becomes
// specific, admin, tcp. Groups of equal name, including groups without one, keep the schema's
// order because the sort is stable.
void sort_config_groups(std::vector<json>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
    const std::string x = str_member(a, "name"), y = str_member(b, "name");
    // Two groups both named "specific" must compare as equal. Returning true for both directions
    // would break the ordering that std::stable_sort requires.
    if (x == "specific" || y == "specific") return x == "specific" && y != "specific";
    return x < y;
  });
}

bool is_hidden_config_field(std::string_view name) {
  // The shortest names matched below, "enable" and the prefix "admin.", have six characters, so a
  // shorter name cannot match.
  if (name.size() < 6) return false;
  // Whole names are compared, so "enable" is hidden but "publish.enable" is not. Only "admin."
  // works as a prefix and hides everything below it. The switch in the page header stands in for
  // the hidden "enable".
  return name == "enable" || name == "log_level" || name == "fatal_dir" || name == "disable_all" || name == "enable_auth" ||
         name == "pulse_interval" || name.substr(0, 6) == "admin.";
}

// Builds the frame around the section pages. The global tab is fixed and open at first; the names
// follow in the order given. Each iframe has its address from the start, so opening this page also
// requests the page of every listed plugin.
std::string render_main_page(const std::vector<std::string>& names) {
  std::string tabs, panels;
  for (const auto& n : names) {
    const std::string page = "/config/page/" + n;
    // The ids "tab-" and "content-" plus the name pair a button with its panel, and the fixed
    // global tab follows the same scheme, so both prefixes must change together. The click handler
    // reads the name from data-name, which keeps a quote in a name out of the script text.
    tabs += "<button class=\"tab-btn\"" + attr("id", "tab-" + n) + attr("data-name", n) +
            " onclick=\"switchTab(this.dataset.name)\">" + escape_html(n) + "</button>";
    panels += "<div class=\"tab-panel\"" + attr("id", "content-" + n) + "><iframe class=\"config-iframe\"" + attr("src", page) +
              "></iframe></div>";
  }
  return head("Ostrivel Config Center") +
         // The logo travels inside the page: nothing else serves it when the administration pages are absent.
         "<body>\n<div class=\"header\"><div class=\"header-logo\">" + std::string(kLogo) +
         "<h1 data-zh=\"配置中心\" data-en=\"Config Center\">配置中心</h1></div>" +
         std::string(kLangButtons) +
         "</div>\n<div class=\"main-layout\"><div class=\"sidebar\"><div class=\"sidebar-header\" data-zh=\"插件列表\" "
         "data-en=\"Plugins\">插件列表</div><button class=\"tab-btn active\" id=\"tab-global\" data-name=\"global\" "
         "onclick=\"switchTab(this.dataset.name)\" data-zh=\"🌐 全局配置\" data-en=\"🌐 Global Config\">🌐 全局配置</button>" +
         tabs +
         "</div><div class=\"tab-container\"><div class=\"tab-content\"><div id=\"content-global\" class=\"tab-panel active\">"
         "<iframe src=\"/config/page/global\" class=\"config-iframe\"></iframe></div>" +
         panels + "</div></div></div>\n<script>const isMainPage = true;\n" + std::string(config_page_script()) +
         "</script>\n</body>\n</html>\n";
}

// Builds the page of one section. "global" selects the global section; any other name is taken as
// a plugin's. A name without a schema ends in the notice page, before any value is read.
std::string render_config_page(const ConfigCenterState& state, const std::string& name) {
  const bool global = name == "global";
  json schema, values;
  if (global) {
    // Schema and values are made from the same snapshot, so a configuration change in between
    // cannot make the form and its values disagree.
    const auto g = state.unified()->snapshot_global_config();
    schema = global_schema_record(g);
    values = global_config_json(g);
  } else {
    auto s = state.schema_for(name);
    if (!s) {
      // Either source is enough to call the plugin existing: a stored or given configuration, or a
      // place in the list of plugin names. The answer changes only the wording of the notice.
      const auto names = state.plugin_names();
      const bool exists = state.unified()->get_plugin_config(name).has_value() ||
                          std::find(names.begin(), names.end(), name) != names.end();
      return notice_page(name, exists);
    }
    schema = std::move(*s);
    // The form shows what is in force: a value that does not read, at its default.
    auto v = state.unified()->settled_plugin_config(name);
    // With no settled configuration, or one that does not convert to JSON, the page falls back to
    // the schema's defaults and still opens. The error text "none" only gives both branches the
    // same type and is never shown. Secrets are masked before the values are used, because these
    // values fill the form and are also embedded in the page as currentConfig.
    auto j = v ? yaml::to_json_strict(*v) : Result<json, std::string>(Err(std::string("none")));
    // Each field under its own name, as the form names it, whichever key the layers give it under.
    values = j ? sdk::config::under_own_names(config_store::mask_secrets(j.value()), config_store::plugin_keys(state.road(), name))
               : extract_schema_defaults(schema);
  }
  auto [zh, en] = plugin_page_title(global ? "" : name);
  std::string switch_html;
  if (!global) {
    // Whether the plugin runs is the start's to decide (the file's `enable`, <NAME>_ENABLE,
    // `disable_all`) before the plugin reads its section, and a stored `enable` is refused: the
    // switch shows that decision, read-only, with the way that changes it.
    std::string upper = name;
    // The name in capitals forms the variable name, as in RTMP_ENABLE for "rtmp". The cast to
    // unsigned char is needed because toupper is undefined for negative values, which a char above
    // 127 can be.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The checks that follow can only turn this off and never back on: once it is false, both
    // later blocks are skipped.
    bool on = state.unified()->is_plugin_enabled(name);
    // A plugin off by its own section's default (the file does not name it) is off as well; a
    // stored `enable` is not read.
    auto own_enable = [](const std::optional<yaml::Value>& v) -> std::optional<bool> {
      // nullopt means that the section says nothing usable about "enable", which covers a missing
      // section, a section that is not a mapping, a missing key and a value that is not a boolean.
      // It must stay distinct from false, since the caller goes on to the next source only when
      // nothing was said.
      if (!v || !v->is_mapping()) return std::nullopt;
      auto j = yaml::to_json(*v);
      if (!j || !j->is_object() || !j->contains("enable") || !(*j)["enable"].is_boolean()) return std::nullopt;
      return (*j)["enable"].get<bool>();
    };
    if (on) {
      // <NAME>_ENABLE=false (or 0) keeps it off whatever the file says.
      if (auto v = state.unified()->config_manager()->env().get(upper + "_ENABLE"))
        if (*v == "0" || base::ascii_iequals(*v, "false")) on = false;
    }
    if (on) {
      // The start-up configuration is asked first, then the registered default, and a plugin that
      // neither mentions counts as on. If the first says nothing and the default says enable:
      // false, the switch shows off; if the first says true, the default is not asked.
      auto own = own_enable(state.unified()->read_at_start_without_store(name));
      if (!own) own = own_enable(state.unified()->registered_default(name));
      on = own.value_or(true);
    }
    const std::string way = fmt::format("'{}' is switched by the file's `enable` or {}_ENABLE at the start; not changed here",
                                        name, upper);
    switch_html = fmt::format("<div class=\"header-enable\"{}><label class=\"switch\"><input type=\"checkbox\" name=\"enable\" "
                              "data-type=\"boolean\" data-switched=\"start\" disabled{}><span class=\"slider\"></span></label>"
                              "<span class=\"help-text switched-by-start\">{}</span></div>",
                              attr("title", way), on ? " checked" : "", escape_html(way));
  }
  // The page's own values go to the script as JSON in a data element, never as script text.
  const json page = {{"pluginName", global ? "" : name}, {"dbEnabled", state.has_database()}, {"currentConfig", values}};
  // The global section is read from the configuration file at start-up and has no stored form:
  // its page shows the values and where they come from, without buttons that could only fail.
  const std::string actions =
      global ? "<p class=\"readonly-note\" data-zh=\"全局配置来自配置文件，启动时读取；请在配置文件中修改。\" "
               "data-en=\"The global section is read from the configuration file at start-up; change it there.\">"
               "全局配置来自配置文件，启动时读取；请在配置文件中修改。</p>"
             : "<div class=\"actions\">"
               "<button class=\"btn btn-primary\" onclick=\"saveConfig()\" data-zh=\"保存配置\" data-en=\"Save Config\">保存配置</button>"
               "<button class=\"btn btn-secondary\" onclick=\"validateConfig()\" data-zh=\"验证配置\" data-en=\"Validate\">验证配置</button>"
               "<button class=\"btn btn-danger\" onclick=\"resetConfig()\" data-zh=\"重置默认\" data-en=\"Reset Default\">重置默认</button>"
               "</div><div class=\"message\" id=\"action-message\" role=\"status\"></div>";
  // The data element comes before the script, so it is already in the document when the script
  // runs, and its type keeps the browser from executing it. The form never submits by itself, as
  // onsubmit returns false; the buttons below do the work. On the global page the form has the
  // "readonly" class, its fields are not filtered, and no action buttons follow.
  return head(zh + " - Ostrivel Config") + "<body>\n<div class=\"header\">" + switch_html + "<h1" + attr("data-zh", zh) +
         attr("data-en", en) + ">" + escape_html(zh) + "</h1>" + std::string(kLangButtons) +
         "</div>\n<div class=\"container\"><div class=\"message\" id=\"message\"></div><div class=\"card\"><form id=\"configForm\" "
         "class=\"config-form" + std::string(global ? " readonly" : "") + "\" onsubmit=\"return false\">" +
         form_markup(schema, values, !global, global ? std::string_view("global") : std::string_view(name)) + "</form></div>" +
         actions + "</div>\n<script id=\"page-data\" type=\"application/json\">" + script_json(page) + "</script>\n<script>" +
         std::string(config_page_script()) + "</script>\n</body>\n</html>\n";
}

}  // namespace ostrivel::http
