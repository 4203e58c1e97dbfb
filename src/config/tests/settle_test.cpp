#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.hpp"
#include "config/common.hpp"
#include "config/settle.hpp"
#include "config/unified.hpp"
#include "yaml/json.hpp"

namespace ostrivel::config {
namespace {

using yaml::Value;

Value Y(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Value();
}

// A section of the usual shape: a name, a number, a switch, a listener and a list; the number
// spelt two ways. Some complaints name their field, some (as a derived reader's) only the kind.
std::optional<std::string> read_section(const Value& v) {
  const Value& s = v.untagged();
  if (!s.is_mapping()) return "invalid type: expected a map";
  const Value* name = s.find("name");
  if (name && !name->is_string()) return "invalid type for `name`";
  const Value* chunk = s.find("chunk_size");
  const Value* alias = s.find("ChunkSize");
  if (chunk && alias) return "duplicate field `chunk_size`";
  if (!chunk) chunk = alias;
  if (chunk && (!chunk->is_int() || chunk->is_negative_int())) return "invalid type for `chunk_size`";
  if (const Value* e = s.find("enable"); e && !e->is_bool()) return "invalid type: string, expected a boolean";
  if (const Value* tcp = s.find("tcp")) {
    if (!tcp->is_mapping()) return "invalid type: expected struct TcpConfig";
    const Value* addr = tcp->find("listen_addr");
    if (!addr) return "missing field `listen_addr`";
    if (!addr->is_string()) return "invalid type: integer, expected a string";
    if (const Value* tls = tcp->find("tls"); tls && !tls->is_null()) {
      if (!tls->is_mapping() || !tls->find("cert") || !tls->find("key")) return "missing field `key`";
      if (!tls->find("cert")->is_string()) return "invalid type for `cert`";
    }
  }
  if (const Value* hosts = s.find("hosts")) {
    if (!hosts->is_sequence()) return "invalid type for `hosts`, expected a list of strings";
    for (const auto& h : hosts->items())
      if (!h.is_string()) return "invalid type for `hosts`, expected a list of strings";
  }
  if (const Value* rules = s.find("rules")) {
    if (!rules->is_mapping()) return "invalid type for `rules`";
    for (const auto& e : rules->entries())
      if (!e.value.is_mapping() || !e.value.find("target") || !e.value.find("target")->is_string())
        return "invalid type: expected struct Rule";
  }
  return std::nullopt;
}

const char* kDefaults =
    "name: server\nchunk_size: 4096\nenable: true\ntcp: {listen_addr: ':1935', tls: ~}\nhosts: []\nrules: {}\n";

const char* kWritten =
    "name: edge\nchunk_size: 8192\nenable: false\ntcp: {listen_addr: '127.0.0.1:31629'}\nhosts: [a, b]\n"
    "rules: {r1: {target: x}}\n";

Value with(std::string_view base, std::string_view path, const Value& v) {
  Value out = Y(base);
  Value* at = &out;
  std::size_t i = 0;
  while (true) {
    const auto dot = path.find('.', i);
    const std::string key(path.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) {
      at->set(key, v);
      break;
    }
    at = at->find(key);
    i = dot + 1;
  }
  return out;
}

TEST(SettleFields, OneValueThatDoesNotReadTakesItsDefaultAlone) {
  struct Case {
    const char* what;
    const char* path;
    Value bad;
    const char* reset;     // the place set back
    const char* in_force;  // its default, as YAML
  };
  const std::vector<Case> cases{
      {"a string field given a list", "name", Y("[1, 2]"), "name", "server"},
      {"a number given text", "chunk_size", Value::string("big"), "chunk_size", "4096"},
      {"a switch given text", "enable", Value::string("no"), "enable", "true"},
      {"a list given text", "hosts", Value::string("a,b"), "hosts", "[]"},
      {"a list with a number in it", "hosts", Y("[a, 5]"), "hosts", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value written = with(kWritten, c.path, c.bad);
    ASSERT_TRUE(read_section(written).has_value());
    auto s = settle_fields(written, Y(kDefaults), read_section);
    ASSERT_TRUE(s.reads);
    ASSERT_EQ(s.fields.size(), 1u);
    EXPECT_EQ(s.fields[0].path_text(), c.reset);
    ASSERT_TRUE(s.fields[0].in_force);
    EXPECT_EQ(*s.fields[0].in_force, Y(c.in_force));
    EXPECT_EQ(s.fields[0].written, c.bad);
    // Every other field as written.
    EXPECT_EQ(s.value, with(kWritten, c.reset, Y(c.in_force)));
  }
}

TEST(SettleFields, TheListenAddressStaysAsWrittenWhateverElseFails) {
  const Value written =
      Y("name: 7\nchunk_size: big\nenable: 'off'\ntcp: {listen_addr: '127.0.0.1:31629'}\nhosts: x\n");
  auto s = settle_fields(written, Y(kDefaults), read_section);
  ASSERT_TRUE(s.reads);
  std::vector<std::string> reset;
  for (const auto& f : s.fields) reset.push_back(f.path_text());
  std::sort(reset.begin(), reset.end());
  EXPECT_EQ(reset, (std::vector<std::string>{"chunk_size", "enable", "hosts", "name"}));
  EXPECT_EQ(s.value.find("tcp")->find("listen_addr")->as_string(), "127.0.0.1:31629");
}

// A listen address that does not read never takes its default, which listens on every interface:
// the section does not read, and what holds it back is named, whether the complaint names it or not.
TEST(SettleFields, AListenAddressIsNeverReplacedByItsDefault) {
  for (const char* path : {"tcp.listen_addr", "tcp.ListenAddr"}) {
    SCOPED_TRACE(path);
    Value written = with(kWritten, "chunk_size", Value::string("big"));
    written.find("tcp")->untagged().entries().clear();
    written.find("tcp")->set(std::string(path).substr(4), Value::integer(5));
    const SectionReader read = [](const Value& v) -> std::optional<std::string> {
      if (const Value* tcp = v.find("tcp"))
        for (const auto& e : tcp->entries())
          if (!e.value.is_string()) return std::string("invalid type: integer, expected a string");
      return read_section(v);
    };
    auto s = settle_fields(written, Y(kDefaults), read);
    EXPECT_FALSE(s.reads);
    EXPECT_EQ(s.held, std::vector<std::string>{path});
  }
}

// The plugin of a section held back by its listen address is told so before its start; a section
// that settles, or that no reset could mend, is not.
TEST(SettleFields, ASectionHeldBackByItsListenAddressIsUnusable) {
  auto manager = std::make_shared<ConfigManager>(std::make_shared<MapEnv>());
  UnifiedConfig unified{manager};
  unified.set_registered_defaults({{"rtmp", Y(kDefaults)}});
  std::map<std::string, UnifiedConfig::SectionReading, std::less<>> readers;
  readers["rtmp"].read = [](const nlohmann::json& j) { return read_section(yaml::from_json(j)); };
  unified.set_section_readers(std::move(readers));
  struct Case {
    const char* written;
    bool unusable;
  };
  for (const Case& c : std::vector<Case>{{"tcp: {listen_addr: 1935}\n", true},
                                         {"chunk_size: big\ntcp: {listen_addr: '127.0.0.1:31629'}\n", false},
                                         {"tcp: {listen_addr: '127.0.0.1:31629'}\n", false},
                                         // No reset mends it: the plugin's defaults would listen.
                                         {"[1, 2]\n", true},
                                         {"tcp: [1]\n", true}}) {
    SCOPED_TRACE(c.written);
    manager->set_file_section("rtmp", Y(c.written));
    auto why = unified.unusable_section("rtmp");
    EXPECT_EQ(why.has_value(), c.unusable);
    if (why) {
      EXPECT_NE(why->find("'rtmp' stays off"), std::string::npos) << *why;
    }
    if (why && c.written[0] == 't' && c.written[5] == '{') {
      EXPECT_NE(why->find("`tcp.listen_addr` in section 'rtmp' does not read"), std::string::npos) << *why;
    }
  }
  EXPECT_FALSE(unified.unusable_section("other"));
}

TEST(SettleFields, ASectionThatReadsIsLeftAsItIs) {
  auto s = settle_fields(Y(kWritten), Y(kDefaults), read_section);
  EXPECT_TRUE(s.reads);
  EXPECT_TRUE(s.fields.empty());
  EXPECT_EQ(s.value, Y(kWritten));
}

TEST(SettleFields, PlacesTheDefaultsDoNotKnow) {
  // Another spelling of a field: the key is left out, and the reader's own default holds.
  auto alias = settle_fields(Y("ChunkSize: big\nname: edge\n"), Y(kDefaults), read_section);
  ASSERT_TRUE(alias.reads);
  ASSERT_EQ(alias.fields.size(), 1u);
  EXPECT_EQ(alias.fields[0].path_text(), "ChunkSize");
  EXPECT_FALSE(alias.fields[0].in_force);
  EXPECT_EQ(alias.value, Y("name: edge\n"));
  // A record the defaults leave empty goes back whole; the listener beside it stays.
  auto tls = settle_fields(Y("tcp: {listen_addr: '127.0.0.1:1', tls: {cert: 5}}\n"), Y(kDefaults), read_section);
  ASSERT_TRUE(tls.reads);
  ASSERT_EQ(tls.fields.size(), 1u);
  EXPECT_EQ(tls.fields[0].path_text(), "tcp.tls");
  EXPECT_EQ(tls.value, Y("tcp: {listen_addr: '127.0.0.1:1', tls: ~}\n"));
  // Unless it holds a secret: the listener would serve in plain text what the file keeps under TLS.
  auto keyed = settle_fields(Y("tcp: {listen_addr: '127.0.0.1:1', tls: {cert: 5, key: k}}\n"), Y(kDefaults),
                             read_section);
  EXPECT_FALSE(keyed.reads);
  EXPECT_EQ(keyed.held, std::vector<std::string>{"tcp.tls"});
  // One entry of a map of user-named entries that does not read is left out; the others stay.
  auto rules = settle_fields(Y("rules: {a: {target: x}, b: {target: 5}, c: {target: z}}\n"), Y(kDefaults),
                             read_section);
  ASSERT_TRUE(rules.reads);
  ASSERT_EQ(rules.fields.size(), 1u);
  EXPECT_EQ(rules.fields[0].path_text(), "rules.b");
  EXPECT_EQ(rules.value, Y("rules: {a: {target: x}, c: {target: z}}\n"));
}

TEST(SettleFields, AKeptFieldIsNeverReset) {
  SettleOptions keep;
  keep.kept = {"name"};
  auto s = settle_fields(Y("name: [x]\nchunk_size: 1\n"), Y(kDefaults), read_section, keep);
  EXPECT_FALSE(s.reads);
  EXPECT_TRUE(s.fields.empty());
}

TEST(SettleFields, WhatNoResetMendsIsLeftToTheReader) {
  // Not a mapping at all: nothing to reset.
  auto s = settle_fields(Y("[1, 2]"), Y(kDefaults), read_section);
  EXPECT_FALSE(s.reads);
  // The reads are bounded, whatever the section's size.
  std::string wide = "hosts: x\n";
  for (int i = 0; i < 3000; ++i) wide += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  wide += "name: [1]\n";
  std::size_t reads = 0;
  SettleOptions few;
  few.max_reads = 100;
  auto bounded = settle_fields(Y(wide), Y(kDefaults), [&](const Value& v) {
    ++reads;
    return read_section(v);
  }, few);
  EXPECT_LE(reads, 100u);
}

TEST(SettleFields, TheWarningNamesTheFieldAndTheDefault) {
  auto s = settle_fields(Y("chunk_size: big\nname: hunter2hunter2\n"), Y(kDefaults), read_section);
  ASSERT_EQ(s.fields.size(), 1u);
  EXPECT_EQ(settled_field_text("rtmp", s.fields[0]),
            "The value of `chunk_size` in section 'rtmp' does not read; its default 4096 is in force");
  auto secret = settle_fields(Y("name: [hunter2hunter2]\n"), Y(kDefaults), read_section);
  ASSERT_EQ(secret.fields.size(), 1u);
  EXPECT_EQ(settled_field_text("x", secret.fields[0]).find("hunter2"), std::string::npos);
}

TEST(SettleFields, ThePluginReadsItsSectionSettledWithOneWarningPerField) {
  auto manager = std::make_shared<ConfigManager>(std::make_shared<MapEnv>());
  UnifiedConfig unified{manager};
  unified.set_registered_defaults({{"rtmp", Y(kDefaults)}});
  unified.set_key_tables({{"rtmp", {RecordFieldKeys{"chunk_size", {"chunk_size", "ChunkSize"}}}}});
  std::map<std::string, UnifiedConfig::SectionReading, std::less<>> readers;
  readers["rtmp"].read = [](const nlohmann::json& j) { return read_section(yaml::from_json(j)); };
  unified.set_section_readers(std::move(readers));
  manager->set_file_section("rtmp", Y("ChunkSize: big\ntcp: {listen_addr: '127.0.0.1:31629'}\n"));
  ostrivel::testing::LogCapture cap;
  auto j = unified.get_plugin_config_json("rtmp");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["tcp"]["listen_addr"], "127.0.0.1:31629");
  EXPECT_FALSE(j->contains("ChunkSize"));
  EXPECT_EQ((*j)["name"], "server");
  (void)unified.get_plugin_config_json("rtmp");
  (void)unified.get_plugin_config_json("RTMP");
  EXPECT_EQ(cap.count("The value of `ChunkSize` in section 'rtmp' does not read; its default 4096 is in force"), 1u)
     ;
  // A section without a reader reaches its plugin as written.
  manager->set_file_section("other", Y("chunk_size: big\n"));
  auto other = unified.get_plugin_config_json("other");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["chunk_size"], "big");
}

// What is shown is what is in force: the settled section, each value that does not read with the
// layer it came from, named in its WARN and in the text a view shows beside the default.
TEST(SettleFields, EachFallbackNamesItsLayer) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> env;
    const char* layer;
    const char* warned;
    const char* unread;
  } cases[] = {
      {"chunk_size: big\n", {}, "file", "its default 4096 is in force in place of the file's",
       "the file's `big` does not read"},
      {"chunk_size: 1\n", {{"VX9_RTMP_CHUNK_SIZE", "lots"}}, "environment",
       "its default 4096 is in force in place of the environment's (VX9_RTMP_CHUNK_SIZE)",
       "the environment's `lots` does not read (VX9_RTMP_CHUNK_SIZE)"},
      {"ChunkSize: [1]\nname: n\n", {}, "file", "in place of the file's", "the file's `[1]` does not read"},
      // The variable's text as set, not the list it was typed into.
      {"chunk_size: 1\n", {{"VX9_RTMP_CHUNK_SIZE", "[1,2]"}}, "environment", "in place of the environment's",
       "the environment's `[1,2]` does not read (VX9_RTMP_CHUNK_SIZE)"},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<MapEnv>();
    for (const auto& [k, v] : c.env) env->set(k, v);
    auto manager = std::make_shared<ConfigManager>(env);
    UnifiedConfig unified{manager};
    unified.set_registered_defaults({{"rtmp", Y(kDefaults)}});
    unified.set_key_tables({{"rtmp", {RecordFieldKeys{"chunk_size", {"chunk_size", "ChunkSize"}}}}});
    std::map<std::string, UnifiedConfig::SectionReading, std::less<>> readers;
    readers["rtmp"].read = [](const nlohmann::json& j) { return read_section(yaml::from_json(j)); };
    unified.set_section_readers(std::move(readers));
    manager->set_file_section("rtmp", Y(c.file));
    ostrivel::testing::LogCapture cap;
    auto shown = unified.settled_plugin_config("rtmp");
    ASSERT_TRUE(shown) << c.file;
    const auto fell = unified.fallbacks("rtmp");
    ASSERT_EQ(fell.size(), 1u) << c.file;
    EXPECT_EQ(fell[0].layer, c.layer) << c.file;
    EXPECT_EQ(fell[0].unread_text(), c.unread) << c.file;
    EXPECT_EQ(cap.count(c.warned), 1u) << c.file;
    // The default in force; the view's value is that one (a key in another spelling is left out,
    // and the reader's default holds).
    ASSERT_TRUE(fell[0].in_force) << c.file;
    EXPECT_EQ(*fell[0].in_force, Value::uinteger(4096)) << c.file;
    if (const Value* in_force = shown->find(fell[0].path.back())) EXPECT_EQ(*in_force, Value::uinteger(4096)) << c.file;
    else EXPECT_EQ(fell[0].path.back(), "ChunkSize");
    (void)unified.fallbacks("rtmp");
    EXPECT_EQ(cap.count("does not read"), 1u) << c.file;
  }
}

TEST(SettleFields, TheGlobalSectionTakesItsDefaultsFieldByField) {
  auto manager = std::make_shared<ConfigManager>(std::make_shared<MapEnv>());
  ostrivel::testing::LogCapture cap;
  ASSERT_TRUE(manager
                  ->load_document(Y("global: {pulse_interval: -1, http: {listen_addr: '127.0.0.1:31630'}, "
                                    "log_level: debug}\nflv: {}\n"))
                  .ok());
  const auto g = manager->snapshot_global_config();
  EXPECT_EQ(g.common.http.listen_addr, "127.0.0.1:31630");
  EXPECT_EQ(g.common.log_level, "debug");
  EXPECT_EQ(g.pulse_interval, GlobalConfig{}.pulse_interval);
  EXPECT_TRUE(manager->file_plugin_section("flv"));
  EXPECT_EQ(cap.count("The value of `pulse_interval` in section 'global' does not read"), 1u);
  EXPECT_EQ(cap.count("is in force in place of the file's"), 1u);
}

}  // namespace
}  // namespace ostrivel::config

namespace ostrivel::config {
namespace {

// A record read from a plugin's section (the shared publish and subscribe keys, the room and user
// sections) takes the default of a value it does not read alone, too.
TEST(SettleFields, ARecordReadFromASectionFallsBackFieldByField) {
  auto manager = std::make_shared<ConfigManager>(std::make_shared<MapEnv>());
  UnifiedConfig unified{manager};
  manager->set_file_section("rtmp", Y("publish: {max_count: lots, key: secret-key}\nchunk_size: 1\n"));
  ostrivel::testing::LogCapture cap;
  auto common = unified.get_plugin_config<CommonConfig>("rtmp");
  ASSERT_TRUE(common.ok());
  EXPECT_EQ(common.value().publish.key, "secret-key");
  EXPECT_EQ(common.value().publish.max_count, CommonConfig{}.publish.max_count);
  (void)unified.get_plugin_config<CommonConfig>("rtmp");
  EXPECT_EQ(cap.count("The value of `publish.max_count` in section 'rtmp' does not read"), 1u);
}

}  // namespace
}  // namespace ostrivel::config

namespace ostrivel::config {
namespace {

std::string fmt_error(const char* k) { return std::string("invalid type for `") + k + "`"; }

// A secret that does not read is never replaced by a default of none: that would switch its check
// off. One whose default is a value is reset as any other.
TEST(SettleFields, ASecretWithoutADefaultIsNeverReset) {
  const SectionReader read = [](const Value& v) -> std::optional<std::string> {
    for (const char* k : {"password", "secret_arg_name", "publish_key"})
      if (const Value* x = v.find(k); x && !x->is_string()) return fmt_error(k);
    return std::nullopt;
  };
  const Value defaults = Y("password: ''\nsecret_arg_name: secret\npublish_key: ~\n");
  struct Case {
    const char* written;
    bool reads;
  };
  for (const Case& c : std::vector<Case>{{"password: 12345\n", false},
                                         {"publish_key: [k]\n", false},
                                         {"secret_arg_name: 5\n", true}}) {
    SCOPED_TRACE(c.written);
    auto s = settle_fields(Y(c.written), defaults, read);
    EXPECT_EQ(s.reads, c.reads);
    EXPECT_EQ(s.fields.size(), c.reads ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrivel::config
