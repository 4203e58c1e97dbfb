#include "http/config_centre/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "config/yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "http/config_centre/script.hpp"

namespace ostrivel::http {
namespace {

using nlohmann::json;

struct Texts {
  const char* zh;
  const char* en;
};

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

const std::map<std::string_view, Texts>& group_titles() {
  static const std::map<std::string_view, Texts> t = {
      {"specific", {"专属配置", "Specific Config"}}, {"admin", {"管理后台", "Admin"}},
      {"db", {"数据库", "Database"}},                {"publish", {"发布者", "Publisher"}},
      {"subscribe", {"订阅者", "Subscriber"}},       {"tcp", {"TCP", "TCP"}},
      {"udp", {"UDP", "UDP"}},                       {"http", {"HTTP", "HTTP"}},
      {"quic", {"QUIC", "QUIC"}},                    {"network", {"公网地址", "Network"}},
      {"global", {"全局配置", "Global Config"}},
  };
  return t;
}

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

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

std::string attr(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, escape_html(value));
}

std::string widget(const json& field, const json& values);

std::string input_widget(const json& field, const json& values) {
  const std::string name = field.value("name", "");
  const std::string type = field.value("type", "string");
  const json* current = lookup(values, name);
  const json value = current ? *current : field.value("default", json());
  std::string control;
  if (type == "boolean") {
    control = fmt::format("<label class=\"switch\"><input type=\"checkbox\" data-type=\"boolean\"{}{}><span class=\"slider\"></span></label>",
                          attr("name", name), value.is_boolean() && value.get<bool>() ? " checked" : "");
  } else if (type == "select") {
    control = fmt::format("<select data-type=\"select\"{}>", attr("name", name));
    for (const auto& o : field.value("options", json::array())) {
      const std::string v = o.value("value", "");
      control += fmt::format("<option{}{}>{}</option>", attr("value", v), text_of(value) == v ? " selected" : "",
                             escape_html(o.value("label", v)));
    }
    control += "</select>";
  } else if (type == "password") {
    // The secret itself never reaches the page: a set value shows as the mask.
    const std::string shown = text_of(value).empty() ? "" : std::string(config_store::kSecretMask);
    control = fmt::format("<input type=\"password\" data-type=\"password\" autocomplete=\"off\"{}{}>", attr("name", name),
                          attr("value", shown));
  } else if (type == "integer" || type == "number" || type == "port" || type == "duration" || type == "size") {
    control = fmt::format("<input type=\"number\"{}{}{}>", attr("data-type", type == "number" ? "number" : "integer"),
                          attr("name", name), attr("value", text_of(value)));
  } else if (type == "array" || type == "map") {
    control = fmt::format("<textarea data-type=\"json\" rows=\"3\"{}>{}</textarea>", attr("name", name),
                          escape_html(value.is_null() ? "" : value.dump()));
  } else {
    control = fmt::format("<input type=\"text\" data-type=\"string\"{}{}>", attr("name", name), attr("value", text_of(value)));
  }
  const std::string label = field.value("label", name);
  std::string help;
  if (auto d = field.find("description"); d != field.end() && d->is_string())
    help = fmt::format("<div class=\"field-help\">{}</div>", escape_html(d->get<std::string>()));
  return fmt::format("<div class=\"form-group\"{}><label class=\"form-label\">{}</label>{}{}</div>", attr("data-field", name),
                     escape_html(label), control, help);
}

std::string widget(const json& field, const json& values) {
  if (!field.is_object()) return {};
  if (field.value("type", "") == "object" && field.contains("fields") && field["fields"].is_array()) {
    std::string inner;
    for (const auto& f : field["fields"]) inner += widget(f, values);
    return fmt::format("<fieldset class=\"object-field\"{}><legend>{}</legend>{}</fieldset>",
                       attr("data-field", field.value("name", "")), escape_html(field.value("label", "")), inner);
  }
  return input_widget(field, values);
}

std::string form_markup(const json& schema, const json& values, bool hide) {
  if (!schema.contains("fields") || !schema["fields"].is_array()) return {};
  std::map<std::string, json> index;
  std::vector<json> flat;
  for (const auto& f : schema["fields"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    const std::string n = f["name"].get<std::string>();
    if (hide && is_hidden_config_field(n)) continue;
    index[n] = f;
    flat.push_back(f);
  }
  if (!schema.contains("groups") || !schema["groups"].is_array()) {
    std::string out = "<div class=\"config-fields\">";
    for (const auto& f : flat) out += widget(f, values);
    return out + "</div>";
  }
  std::vector<json> groups(schema["groups"].begin(), schema["groups"].end());
  std::stable_sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
    auto name = [](const json& g) { return g.is_object() && g.value("name", json()).is_string() ? g["name"].get<std::string>() : std::string(); };
    const std::string x = name(a), y = name(b);
    if (x == "specific" || y == "specific") return x == "specific" && y != "specific";
    return x < y;
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string tabs_id = fmt::format("tabs_{}", ms < 0 ? 0 : ms);
  std::string buttons, contents;
  bool first = true;
  for (const auto& g : groups) {
    const std::string gname = g.is_object() && g.value("name", json()).is_string() ? g["name"].get<std::string>() : "";
    auto [zh, en] = config_group_title(gname);
    buttons += fmt::format("<button type=\"button\" class=\"tab-btn{}\"{}{}{}{} onclick=\"switchConfigTab(this)\">{}</button>",
                           first ? " active" : "", attr("data-tab", gname), attr("data-tabs", tabs_id), attr("data-zh", zh),
                           attr("data-en", en), escape_html(zh));
    std::string fields;
    if (g.is_object() && g.contains("fields") && g["fields"].is_array())
      for (const auto& n : g["fields"])
        if (n.is_string()) {
          auto it = index.find(n.get<std::string>());
          if (it != index.end()) fields += widget(it->second, values);
        }
    if (fields.empty())
      fields = "<p class=\"group-desc\" data-zh=\"暂无配置项\" data-en=\"No configuration items yet\" style=\"color:#999;padding:20px 0;\">暂无配置项</p>";
    contents += fmt::format("<div class=\"tab-content{}\"{}><div class=\"config-fields\">{}</div></div>", first ? " active" : "",
                            attr("data-tab-content", gname), fields);
    first = false;
  }
  return fmt::format("<div class=\"config-tabs\"><div class=\"tab-buttons\">{}</div><div class=\"tab-contents\"{}>{}</div></div>",
                     buttons, attr("id", tabs_id), contents);
}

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
.slider{position:absolute;inset:0;background:#ccc;border-radius:22px}.switch input:checked+.slider{background:#1A1A1A}
.source-badge{margin-left:8px;font-size:11px;font-weight:400;padding:1px 6px;border-radius:8px;background:#eee;color:#555}
.source-file{background:#e8f0fe}.source-database{background:#e6f4ea}.source-env{background:#fce8e6}.source-unknown{background:#fef7e0}
)CSS";

std::string head(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<link rel=\"icon\" type=\"image/x-icon\" href=\"/admin/favicon.ico\">\n"
      "<link rel=\"shortcut icon\" type=\"image/x-icon\" href=\"/admin/favicon.ico\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n",
      escape_html(title), kStyle);
}

constexpr std::string_view kLangButtons =
    "<div class=\"header-lang\"><button class=\"lang-btn\" data-lang=\"zh\" onclick=\"switchLanguage('zh')\">中文</button>"
    "<button class=\"lang-btn\" data-lang=\"en\" onclick=\"switchLanguage('en')\">EN</button></div>";

std::string notice_page(const std::string& name, bool exists) {
  const char* tzh = exists ? "配置不可用" : "插件未找到";
  const char* ten = exists ? "Config Unavailable" : "Plugin Not Found";
  const char* mzh = exists ? "插件存在但未提供配置界面" : "插件未注册或未启用";
  const char* men = exists ? "Plugin exists but no configuration UI available" : "Plugin not registered or not enabled";
  return head(name + " - Ostrivel Config") + "<body>\n<div class=\"header\"><h1>" + escape_html(name) + "</h1>" +
         std::string(kLangButtons) + "</div>\n<div class=\"container\"><div class=\"card\"><div class=\"no-config-message\"" +
         attr("data-zh", mzh) + attr("data-en", men) + " style=\"text-align: center; padding: 60px 20px; color: #666;\"><h2" +
         attr("data-zh", tzh) + attr("data-en", ten) + " style=\"color: #999; margin-bottom: 16px; font-weight: 500;\">" + tzh +
         "</h2><p>" + mzh + "</p><p style=\"margin-top: 20px;\"><a href=\"/config/page\">/config/page</a></p></div></div></div>\n<script>" +
         std::string(config_page_script()) + "</script>\n</body>\n</html>\n";
}

}  // namespace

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
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\'') out += "\\u0027";
    else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::pair<std::string, std::string> plugin_page_title(std::string_view name) {
  const auto& t = page_titles();
  auto it = t.find(name.empty() ? std::string_view("global") : name);
  if (it == t.end()) return {"配置", "Configuration"};
  return {it->second.zh, it->second.en};
}

std::pair<std::string, std::string> config_group_title(std::string_view name) {
  const auto& t = group_titles();
  auto it = t.find(name);
  if (it == t.end()) return {std::string(name), std::string(name)};
  return {it->second.zh, it->second.en};
}

bool is_hidden_config_field(std::string_view name) { return name == "enable" || name.substr(0, 6) == "admin."; }

std::string render_main_page(const std::vector<std::string>& names) {
  std::string tabs, panels;
  for (const auto& n : names) {
    const std::string page = "/config/page/" + n;
    tabs += "<button class=\"tab-btn\"" + attr("id", "tab-" + n) + attr("data-name", n) +
            " onclick=\"switchTab(this.dataset.name)\">" + escape_html(n) + "</button>";
    panels += "<div class=\"tab-panel\"" + attr("id", "content-" + n) + "><iframe class=\"config-iframe\"" + attr("src", page) +
              "></iframe></div>";
  }
  return head("Ostrivel Config Center") +
         "<body>\n<div class=\"header\"><div class=\"header-logo\"><img src=\"/admin/logo.svg\" alt=\"Ostrivel Logo\" "
         "class=\"logo-img\" style=\"height:36px\"></div><h1 data-zh=\"配置中心\" data-en=\"Config Center\">配置中心</h1>" +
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

std::string render_config_page(const ConfigCenterState& state, const std::string& name) {
  const bool global = name == "global";
  json schema, values;
  if (global) {
    const auto g = state.unified()->snapshot_global_config();
    schema = global_schema_record(g);
    values = global_config_json(g);
  } else {
    auto s = state.schema_for(name);
    if (!s) {
      const auto names = state.plugin_names();
      const bool exists = state.unified()->get_plugin_config(name).has_value() ||
                          std::find(names.begin(), names.end(), name) != names.end();
      return notice_page(name, exists);
    }
    schema = std::move(*s);
    auto v = state.unified()->get_plugin_config(name);
    auto j = v ? config::yaml::to_json(*v) : std::nullopt;
    values = j ? config_store::mask_secrets(*j) : extract_schema_defaults(schema);
  }
  auto [zh, en] = plugin_page_title(global ? "" : name);
  std::string switch_html;
  if (!global) {
    const bool on = !(values.is_object() && values.contains("enable") && values["enable"].is_boolean() && !values["enable"].get<bool>());
    switch_html = fmt::format("<div class=\"header-enable\"><label class=\"switch\"><input type=\"checkbox\" name=\"enable\" "
                              "data-type=\"boolean\"{} onchange=\"updateEnableValue(this)\"><span class=\"slider\"></span></label></div>",
                              on ? " checked" : "");
  }
  // The page's own values go to the script as JSON in a data attribute, never as script text.
  const json page = {{"pluginName", global ? "" : name}, {"dbEnabled", state.has_database()}, {"currentConfig", values}};
  return head(zh + " - Ostrivel Config") + "<body>\n<div class=\"header\">" + switch_html + "<h1" + attr("data-zh", zh) +
         attr("data-en", en) + ">" + escape_html(zh) + "</h1>" + std::string(kLangButtons) +
         "</div>\n<div class=\"container\"><div class=\"message\" id=\"message\"></div><div class=\"card\"><form id=\"configForm\" "
         "class=\"config-form\" onsubmit=\"return false\">" +
         form_markup(schema, values, !global) +
         "</form></div><div class=\"actions\">"
         "<button class=\"btn btn-primary\" onclick=\"saveConfig()\" data-zh=\"保存配置\" data-en=\"Save Config\">保存配置</button>"
         "<button class=\"btn btn-secondary\" onclick=\"validateConfig()\" data-zh=\"验证配置\" data-en=\"Validate\">验证配置</button>"
         "<button class=\"btn btn-danger\" onclick=\"resetConfig()\" data-zh=\"重置默认\" data-en=\"Reset Default\">重置默认</button>"
         "</div></div>\n<script id=\"page-data\" type=\"application/json\">" +
         script_json(page) + "</script>\n<script>" + std::string(config_page_script()) + "</script>\n</body>\n</html>\n";
}

}  // namespace ostrivel::http
