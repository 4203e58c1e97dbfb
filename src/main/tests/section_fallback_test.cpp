#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "config/env_override.hpp"
#include "config/global.hpp"
#include "config/settle.hpp"
#include "main/config_readers.hpp"
#include "main/schemas.hpp"
#include "yaml/json.hpp"

namespace ostrivel::main_app {
namespace {

using yaml::Value;
using Path = std::vector<std::string>;

void scalar_leaves(const Value& v, Path& at, std::vector<Path>& out) {
  if (v.is_mapping()) {
    for (const auto& e : v.entries()) {
      if (!e.key.is_string()) continue;
      at.push_back(e.key.as_string());
      scalar_leaves(e.value, at, out);
      at.pop_back();
    }
    return;
  }
  if (!at.empty() && !v.is_sequence()) out.push_back(at);
}

Value with(Value v, const Path& p, Value x) {
  Value* at = &v;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) at = at->find(p[i]);
  at->set(p.back(), std::move(x));
  return v;
}

std::string joined(const Path& p) {
  std::string s;
  for (const auto& k : p) s += (s.empty() ? "" : ".") + k;
  return s;
}

// A listen address, a kept key and a secret whose default is none are never reset.
bool never_reset(const Value& defaults, const Path& leaf, const config::SettleOptions& options) {
  std::string key;
  for (char ch : leaf.back())
    if (ch != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (key == "listenaddr" || key == "listenaddrtls") return true;
  for (std::size_t n = 1; n <= leaf.size(); ++n)
    if (options.kept.count(joined(Path(leaf.begin(), leaf.begin() + static_cast<std::ptrdiff_t>(n))))) return true;
  if (!config::is_secret_field(leaf.back())) return false;
  const Value* d = &defaults;
  for (const auto& k : leaf) d = d->find(k);
  return d->is_null() || (d->is_string() && d->as_string().empty());
}

// Every field of every plugin's section and of `global`: a value of the wrong kind there takes its
// default alone, and the section is otherwise as written.
TEST(SectionFallback, EveryFieldOfEverySectionFallsBackAlone) {
  auto defaults = plugin_registered_defaults();
  struct Section {
    std::string name;
    Value defaults;
    config::SectionReader read;
    config::SettleOptions options;
  };
  std::vector<Section> sections;
  for (auto& [name, reading] : plugin_section_readers()) {
    auto d = defaults.find(name);
    // Without registered defaults a value that does not read is left out (settle_test).
    if (d == defaults.end()) continue;
    sections.push_back({name, d->second, [read = reading.read](const Value& v) -> std::optional<std::string> {
                          auto j = yaml::to_json(v);
                          if (!j) return std::string("not JSON");
                          return read(*j);
                        },
                        reading.options});
  }
  sections.push_back({"global", config::default_global_config().serialize(), [](const Value& v) -> std::optional<std::string> {
                        auto g = config::GlobalConfig::deserialize(v);
                        if (g) return std::nullopt;
                        return g.error().message;
                      },
                      {}});
  std::size_t tried = 0;
  std::size_t held = 0;
  for (const auto& s : sections) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.read(s.defaults)) << "the registered defaults do not read: " << *s.read(s.defaults);
    std::vector<Path> leaves;
    Path at;
    scalar_leaves(s.defaults, at, leaves);
    for (const auto& leaf : leaves) {
      SCOPED_TRACE(joined(leaf));
      // A list where a value is meant: no field of these sections takes one.
      const Value written = with(s.defaults, leaf, Value::sequence({Value::mapping()}));
      if (!s.read(written)) continue;
      ++tried;
      auto settled = config::settle_fields(written, s.defaults, s.read, s.options);
      if (never_reset(s.defaults, leaf, s.options)) {
        // Its default would open a listener elsewhere or switch a check off: the owner is told.
        EXPECT_FALSE(settled.reads);
        EXPECT_EQ(settled.held, std::vector<std::string>{joined(leaf)});
        ++held;
        continue;
      }
      ASSERT_TRUE(settled.reads);
      ASSERT_EQ(settled.fields.size(), 1u);
      EXPECT_EQ(settled.fields[0].path_text(), joined(leaf));
      EXPECT_EQ(settled.value, s.defaults);
    }
  }
  EXPECT_GT(tried, 100u);
  // Every listener's address at least (HTTP, RTMP, RTSP, SRT, WebTransport, WebRTC).
  EXPECT_GE(held, 6u);
}

// The listener beside a value that does not read stays where the file puts it.
TEST(SectionFallback, ListenersStayOnTheNamedAddress) {
  const auto readers = plugin_section_readers();
  const auto defaults = plugin_registered_defaults();
  struct Case {
    const char* plugin;
    const char* written;
    const char* address;  // the JSON pointer of the listen address
  };
  const std::vector<Case> cases{
      {"rtmp", R"({"chunk_size":"big","tcp":{"listen_addr":"127.0.0.1:31629"}})", "/tcp/listen_addr"},
      {"rtmp", R"({"ChunkSize":[1],"tcp":{"listen_addr":"127.0.0.1:31629"}})", "/tcp/listen_addr"},
      {"rtsp", R"({"max_connections":"x","tcp":{"listen_addr":"127.0.0.1:31631"}})", "/tcp/listen_addr"},
      {"srt", R"({"max_connections":"x","listen_addr":"127.0.0.1:31632"})", "/listen_addr"},
      {"webtransport", R"({"max_streams":"lots","listen_addr":"127.0.0.1:31633"})", "/listen_addr"},
      {"webrtc", R"({"pli_interval":"x","udp":{"listen_addr":"127.0.0.1:0"}})", "/udp/listen_addr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto& reading = readers.at(c.plugin);
    const Value base = defaults.at(c.plugin);
    Value section = yaml::deep_merge(base, yaml::from_json(nlohmann::json::parse(c.written)));
    auto settled = config::settle_fields(section, base, [&](const Value& v) -> std::optional<std::string> {
      return reading.read(*yaml::to_json(v));
    });
    ASSERT_TRUE(settled.reads);
    ASSERT_EQ(settled.fields.size(), 1u);
    const auto j = *yaml::to_json(settled.value);
    EXPECT_EQ(j.at(nlohmann::json::json_pointer(c.address)), nlohmann::json::parse(c.written).at(nlohmann::json::json_pointer(c.address)));
  }
}

// SRT's passphrase that does not read is never replaced by the default's none.
TEST(SectionFallback, SrtKeepsAPassphraseThatDoesNotRead) {
  const auto readers = plugin_section_readers();
  const auto& srt = readers.at("srt");
  const Value section = Value(yaml::from_json(nlohmann::json::parse(R"({"passphrase":12345678901,"listen_addr":"127.0.0.1:1"})")));
  auto settled = config::settle_fields(section, plugin_registered_defaults().at("srt"), [&](const Value& v) -> std::optional<std::string> {
    return srt.read(*yaml::to_json(v));
  }, srt.options);
  EXPECT_FALSE(settled.reads);
  EXPECT_EQ(settled.held, std::vector<std::string>{"passphrase"});
}

// A listen address that does not read is never replaced by its default (which listens on every
// interface): the section does not read, and what holds it back is named.
TEST(SectionFallback, AListenAddressThatDoesNotReadIsHeldBack) {
  const auto readers = plugin_section_readers();
  const auto defaults = plugin_registered_defaults();
  struct Case {
    const char* plugin;
    const char* written;
    const char* held;
  };
  const std::vector<Case> cases{
      {"rtmp", R"({"tcp":{"listen_addr":1935}})", "tcp.listen_addr"},
      {"rtmp", R"({"chunk_size":"big","tcp":{"listen_addr":[1]}})", "tcp.listen_addr"},
      {"rtsp", R"({"tcp":{"listen_addr":{"a":1}}})", "tcp.listen_addr"},
      {"srt", R"({"listen_addr":9000})", "listen_addr"},
      {"webtransport", R"({"listen_addr":true})", "listen_addr"},
      {"webrtc", R"({"udp":{"listen_addr":7}})", "udp.listen_addr"},
      {"gb28181", R"({"sip":[{"port":"x"}]})", "sip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto& reading = readers.at(c.plugin);
    const Value base = defaults.at(c.plugin);
    Value section = yaml::deep_merge(base, yaml::from_json(nlohmann::json::parse(c.written)));
    ASSERT_TRUE(reading.read(*yaml::to_json(section))) << "the case reads";
    auto settled = config::settle_fields(section, base, [&](const Value& v) -> std::optional<std::string> {
      return reading.read(*yaml::to_json(v));
    }, reading.options);
    EXPECT_FALSE(settled.reads);
    EXPECT_EQ(settled.held, std::vector<std::string>{c.held});
  }
}

// A range whose minimum is above its maximum holds nothing: the save check refuses it, naming the
// field, as the start does; a range of one value, or a wide one, is taken.
TEST(SectionFallback, ASaveRefusesARangeWhoseMinimumIsAboveItsMaximum) {
  const auto readers = plugin_config_readers();
  struct Case {
    const char* plugin;
    const char* config;
    const char* field;  // none: taken
  };
  const std::vector<Case> cases{
      {"rtsp", R"({"udp_port_min":26000,"udp_port_max":25199})", "`udp_port_min`"},
      {"rtsp", R"({"udp_port_min":26000,"udp_port_max":26000})", nullptr},
      {"rtsp", R"({"udp_port_min":10000,"udp_port_max":20000})", nullptr},
      {"webrtc", R"({"jitter_buffer_min_ms":500,"jitter_buffer_max_ms":100})", "`jitter_buffer_min_ms`"},
      {"webrtc", R"({"jitter_buffer_min_ms":100,"jitter_buffer_max_ms":500})", nullptr},
      {"gb28181", R"({"rtp_port_min":30000,"rtp_port_max":20000})", "`rtp_port_min`"},
      {"gb28181", R"({"rtp_port_min":0,"rtp_port_max":20000})", "`rtp_port_min`"},
      {"gb28181", R"({"rtp_port_min":10000,"rtp_port_max":20000})", nullptr},
  };
  const auto defaults = plugin_registered_defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.config);
    const Value section = yaml::deep_merge(defaults.at(c.plugin), yaml::from_json(nlohmann::json::parse(c.config)));
    auto ok = readers->at(c.plugin).check(*yaml::to_json(section));
    EXPECT_EQ(ok.ok(), c.field == nullptr);
    if (!ok && c.field) {
      EXPECT_NE(ok.error().find(c.field), std::string::npos) << ok.error();
    }
  }
}

}  // namespace
}  // namespace ostrivel::main_app
