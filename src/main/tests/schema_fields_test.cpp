#include <gtest/gtest.h>

#include "main/config_readers.hpp"
#include "main/schema_fields.hpp"
#include "main/schemas.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "yaml/json.hpp"

namespace ostrivel::main_app {
namespace {

using nlohmann::json;

struct Registered {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  Registered() { register_plugin_schemas(store, defaults, nullptr); }
  sdk::config::PluginSchemaRecord get(const std::string& name) const { return store.get(name).value(); }
  json defaults_of(const std::string& name) const {
    auto v = defaults.get(name);
    return v ? yaml::to_json(*v).value_or(json()) : json();
  }
};

TEST(SchemaFields, NamesEveryKeyNoFieldReads) {
  const Registered r;
  struct Case {
    const char* what;
    const char* plugin;
    const char* config;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases{
      {"a typo at the top", "rtmp", R"({"chunk_sise":4096})", {"chunk_sise"}},
      {"the field itself", "rtmp", R"({"chunk_size":4096,"enable":true})", {}},
      {"keys the reader takes", "rtmp", R"({"ChunkSize":1,"chunksize":2})", {}},
      {"a shared section's member", "rtmp", R"({"publish":{"max_count":1},"tcp":{"listen_addr":"x"}})", {}},
      {"a typo inside a shared section", "rtmp", R"({"publish":{"max_cuont":1},"tcp":{"listen_adr":"x"}})",
       {"publish.max_cuont", "tcp.listen_adr"}},
      {"an unknown section inside", "rtmp", R"({"pubilsh":{"max_count":1}})", {"pubilsh"}},
      {"an older short name", "webrtc", R"({"jitterbuffermax":10,"jitter_buffer_min_ms":1})", {}},
      {"user-named entries of a map", "room",
       R"({"private_rooms":{"anything":"pw"},"verify_headers":{"X-Any":"v"},"private_roms":{}})", {"private_roms"}},
      {"the rules of a map", "transcode", R"({"onpub":{"^live/(.+)$":{"outputs":[]}}})", {}},
      {"not an object", "rtmp", R"(3)", {}},
      {"spellings no reader takes", "rtmp", R"({"CHUNK_SIZE":1,"Chunk_Size":2,"c_hunk_size":3,"chunkSize":4})",
       {"CHUNK_SIZE", "Chunk_Size", "c_hunk_size", "chunkSize"}},
      {"the shared section's own keys", "rtmp", R"({"publish":{"MaxCount":1},"subscribe":{"IFrameOnly":true,"iframeonly":false}})", {}},
      {"spellings the shared section's reader does not take", "rtmp",
       R"({"publish":{"MAX_COUNT":1,"maxCount":2},"subscribe":{"IframeOnly":true}})",
       {"publish.MAX_COUNT", "publish.maxCount", "subscribe.IframeOnly"}},
      {"an older short name in another spelling", "webrtc", R"({"JitterBufferMax":10,"JITTERBUFFERMAX":1})",
       {"JITTERBUFFERMAX", "JitterBufferMax"}},
      {"keys that are no spelling of the name", "srt", R"({"Latency":120,"maxbw":1,"latencyMs":1})", {"latencyMs"}},
      {"a spelling inside the entries of a list", "gb28181", R"({"sip":[{"sipdomain":"d","user":"u","domian":"x"}]})",
       {"sip[0].domian"}},
      {"enable, in every section", "cluster", R"({"enable":false})", {}},
      {"a member no element of a list has", "cluster",
       R"({"role":[{"name":"a","description":"","can_access":[],"accessible_by":[]},{"name":"b","bogus":1}]})",
       {"role[1].bogus"}},
      {"a list of other shapes is left to the bounds check", "cluster", R"({"role":{"name":"a"}})", {}},
  };
  const auto readers = plugin_config_readers();
  for (const auto& c : cases)
    EXPECT_EQ(unknown_schema_fields(r.get(c.plugin), json::parse(c.config), r.defaults_of(c.plugin),
                                    reader_keys(*readers, c.plugin)),
              c.unknown)
        << c.what;
  // A plugin without a schema is judged by its reader's keys alone.
  EXPECT_EQ(unknown_schema_fields({}, json::parse(R"({"max_sessions":1,"enable":true,"recording_dri":"x"})"), nullptr,
                                  reader_keys(*readers, "customer-service")),
            std::vector<std::string>{"recording_dri"});
}

// Every key a reader's table gives a field is read by the reader as that field: given beside the
// field's own name, the reader refuses the pair as one field named twice. (A table that lists a
// key the reader does not take, or a reader that reads a key past its table, fails here.)
TEST(SchemaFields, EveryKeyOfATableIsReadAsItsField) {
  const auto readers = plugin_config_readers();
  std::size_t pairs = 0;
  for (const auto& [plugin, reader] : *readers) {
    if (!reader.check) continue;
    for (const auto& field : reader.keys) {
      if (field.path.find('.') != std::string::npos) continue;
      for (std::size_t i = 1; i < field.keys.size(); ++i) {
        json config = json::object();
        config[field.keys[0]] = nullptr;
        config[field.keys[i]] = nullptr;
        auto read = reader.check(config);
        ASSERT_FALSE(read) << plugin << " " << field.keys[i];
        EXPECT_NE(read.error().find("duplicate field `" + field.name() + "`"), std::string::npos)
            << plugin << " " << field.keys[i] << ": " << read.error();
        ++pairs;
      }
    }
  }
  EXPECT_GT(pairs, 30u);
}
// The defaults the server registers are fields the plugin has, whether or not its page shows them
// (the ONVIF devices, the crypto rules), and what lies under an empty map or a list of them is the
// user's own; a misspelt key beside them is still named.
TEST(SchemaFields, TheRegisteredDefaultsAreFields) {
  const Registered r;
  std::size_t seen = 0;
  for (const auto& name : r.defaults.names()) {
    auto record = r.store.get(name);
    if (!record) continue;
    ++seen;
    EXPECT_EQ(unknown_schema_fields(*record, r.defaults_of(name), r.defaults_of(name)), std::vector<std::string>{}) << name;
  }
  EXPECT_GT(seen, 20u);
  const json crypto = json::parse(R"({"secret":{"key":"k","iv":"i","ivv":"x"},"onpub":{"^live/.+$":{"any":1}}})");
  EXPECT_EQ(unknown_schema_fields(r.get("crypto"), crypto, r.defaults_of("crypto")), std::vector<std::string>{"secret.ivv"});
  const json onvif = json::parse(R"({"devices":[{"ip":"127.0.0.1"}],"discover_intervall":0})");
  EXPECT_EQ(unknown_schema_fields(r.get("onvif"), onvif, r.defaults_of("onvif")), std::vector<std::string>{"discover_intervall"});
}

// The named entries of a map are kept, but what a plugin's stored configuration holds is bounded;
// every plugin's whole default configuration fits well within the bound.
TEST(SchemaFields, AStoredConfigurationIsBoundedInSize) {
  const Registered r;
  for (const auto& name : r.defaults.names())
    EXPECT_LT(r.defaults_of(name).dump().size(), kMaxStoredConfigBytes / 8) << name;
  struct Case {
    const char* what;
    json after;
    bool refused;
  };
  const std::vector<Case> cases{
      {"a few named entries", {{"private_rooms", {{"r1", "pw"}, {"r2", "pw"}}}}, false},
      {"one long password", {{"private_rooms", {{"r", std::string(kMaxStoredConfigBytes, 'x')}}}}, true},
      {"many entries", [] {
         json rooms = json::object();
         for (int i = 0; i < 20000; ++i) rooms["room-" + std::to_string(i)] = "password";
         return json{{"private_rooms", rooms}};
       }(), true},
      {"a header value at the bound", {{"verify_headers", {{"X", std::string(kMaxStoredConfigBytes - 64, 'v')}}}}, false},
      {"rules under a map", {{"onpub", {{"^live/(.+)$", {{"outputs", json::array({std::string(300000, 'o')})}}}}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(!refuse_oversized_config(c.after), c.refused) << c.what;
  auto refused = refuse_oversized_config({{"a", std::string(300000, 'x')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the stored configuration would hold 300008 bytes, more than the 262144 it may hold");
}

TEST(SchemaFields, RefusalNamesTheFields) {
  const Registered r;
  EXPECT_TRUE(refuse_unknown_fields(r.get("rtmp"), json::parse(R"({"chunk_size":1,"tcp":{"tls":null}})"), r.defaults_of("rtmp")));
  auto one = refuse_unknown_fields(r.get("rtmp"), json::parse(R"({"chunk_sise":1})"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "unknown field `chunk_sise`");
  auto two = refuse_unknown_fields(r.get("rtmp"), json::parse(R"({"a":1,"b":{"c":2}})"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "unknown fields `a`, `b`");
  // A save of many stray keys is answered with the first few and a count.
  json many = json::object();
  for (int i = 0; i < 1000; ++i) many["k" + std::to_string(1000 + i)] = json::object();
  auto wide = refuse_unknown_fields(r.get("rtmp"), many);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().starts_with("unknown fields `k1000`, `k1001`, ")) << wide.error();
  EXPECT_TRUE(wide.error().ends_with(", `k1019` and 980 more")) << wide.error();
}

TEST(SchemaFields, StrayConfigsAreBoundedInNumber) {
  std::set<std::string> stored;
  for (std::size_t i = 0; i + 1 < kMaxStrayConfigs; ++i) stored.insert("stray" + std::to_string(i));
  EXPECT_TRUE(refuse_stray_config("fresh", stored));
  stored.insert("last");
  auto refused = refuse_stray_config("fresh", stored);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("'fresh'"), std::string::npos) << refused.error();
  // A name already stored is still saved: the bound is on names, not on saves.
  EXPECT_TRUE(refuse_stray_config("stray0", stored));
}

}  // namespace
}  // namespace ostrivel::main_app
