#include <gtest/gtest.h>

#include <stdexcept>

#include "sdk/config/key_table.hpp"

namespace ostrivel::sdk::config {
namespace {

using nlohmann::json;

const KeyTable& table() {
  static const KeyTable t{
      {"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}},
      {"enable", {"enable"}},
      {"subscribe.iframe_only", {"iframe_only", "IFrameOnly", "iframeonly"}},
      {"sip[].domain", {"domain", "sip_domain"}},
      {"cases{}.stream_path", {"stream_path", "StreamPath"}},
  };
  return t;
}

TEST(KeyTable, AFieldIsReadUnderEachOfItsKeysOnly) {
  struct Case {
    const char* config;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  const std::vector<Case> cases{
      {R"({"chunk_size":1})", 1, nullptr},
      {R"({"ChunkSize":2})", 2, nullptr},
      {R"({"chunksize":3})", 3, nullptr},
      {R"({"chunkSize":4})", std::nullopt, nullptr},
      {R"({"CHUNK_SIZE":5})", std::nullopt, nullptr},
      {R"({"chunk_size":1,"ChunkSize":2})", std::nullopt, "duplicate field `chunk_size`"},
      {R"({"chunk_size":-1})", std::nullopt, "invalid value for `chunk_size`"},
      {R"({"chunk_size":"1"})", std::nullopt, "invalid type for `chunk_size`"},
  };
  const FieldKeys& f = field_keys(table(), "chunk_size");
  for (const auto& c : cases) {
    auto r = read_uint_field(json::parse(c.config), f);
    if (c.error) {
      ASSERT_FALSE(r) << c.config;
      EXPECT_EQ(r.error(), c.error) << c.config;
    } else {
      ASSERT_TRUE(r) << c.config;
      EXPECT_EQ(*r, c.value) << c.config;
    }
  }
  EXPECT_THROW((void)field_keys(table(), "chunk_sise"), std::logic_error);
}

TEST(KeyTable, TwoKeysOfOneFieldInOneChangeAreNamedBoth) {
  struct Case {
    const char* change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {R"({"chunk_size":1,"enable":true})", std::nullopt},
      {R"({"chunk_size":1,"chunkSize":2})", std::nullopt},  // chunkSize is no key of it: the unknown-field check's
      {R"({"chunksize":1,"ChunkSize":2})", "duplicate field `chunk_size`: `ChunkSize` and `chunksize` name one field"},
      {R"({"subscribe":{"iframe_only":true,"IFrameOnly":false}})",
       "duplicate field `iframe_only`: `IFrameOnly` and `iframe_only` name one field"},
      {R"({"sip":[{"domain":"a"},{"domain":"b","sip_domain":"c"}]})",
       "duplicate field `domain`: `domain` and `sip_domain` name one field"},
      {R"({"cases":{"one":{"StreamPath":"a","stream_path":"b"}}})",
       "duplicate field `stream_path`: `StreamPath` and `stream_path` name one field"},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(two_spellings(json::parse(c.change), table()), c.refusal) << c.change;
}

// What a layer gives under another key of a field is shown and compared under the field's own name.
TEST(KeyTable, FieldsAreMovedToTheirOwnNames) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const std::vector<Case> cases{
      {R"({"ChunkSize":2048,"enable":true})", R"({"chunk_size":2048,"enable":true})"},
      {R"({"subscribe":{"IFrameOnly":true,"other":1}})", R"({"subscribe":{"iframe_only":true,"other":1}})"},
      {R"({"chunkSize":1})", R"({"chunkSize":1})"},                          // no key of it: left alone
      {R"({"ChunkSize":1,"chunksize":2})", R"({"ChunkSize":1,"chunksize":2})"},  // named twice: as given
      {R"({"chunk_size":1,"ChunkSize":2})", R"({"chunk_size":1,"ChunkSize":2})"},
      {R"({"sip":[{"sip_domain":"a"},{"domain":"b"}]})", R"({"sip":[{"domain":"a"},{"domain":"b"}]})"},
      {R"({"cases":{"a.b":{"StreamPath":"x"}}})", R"({"cases":{"a.b":{"stream_path":"x"}}})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) EXPECT_EQ(under_own_names(json::parse(c.given), table()), json::parse(c.shown)) << c.given;
  const std::pair<const char*, const char*> paths[] = {
      {"ChunkSize", "chunk_size"},
      {"chunk_size", "chunk_size"},
      {"subscribe.IFrameOnly", "subscribe.iframe_only"},
      {"subscribe.iframeonly", "subscribe.iframe_only"},
      {"IFrameOnly", "IFrameOnly"},  // a key of a field of another place
      {"tcp.listen_addr", "tcp.listen_addr"},
      {"", ""},
  };
  for (const auto& [given, own] : paths) EXPECT_EQ(own_name_path(given, table()), own) << given;
}

}  // namespace
}  // namespace ostrivel::sdk::config
