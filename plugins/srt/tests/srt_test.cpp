/*
 * Checks how the SRT plugin reads text from outside: stream IDs, the config section and listen
 * addresses, plus how an ID is masked and escaped on its way to the log. The stream ID and config
 * tests walk tables, so a new case there is a new row. Rows the parser must refuse stop after the
 * verdict, since there is no parsed value to look at.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "srt/config.hpp"
#include "srt/server.hpp"
#include "srt/stream_id.hpp"

namespace plugin_srt {
namespace {

// The rows fix these rules: a mode prefix counts only in lower case with its colon, otherwise the
// whole text is a path to subscribe to. Leading slashes are dropped, the first "?" starts the
// query and an empty query counts as none. An empty path, "..", an empty segment, a trailing slash
// or a backslash refuses the ID.
TEST(SrtStreamId, Table) {
  struct Case {
    const char* id;
    bool ok;
    SrtMode mode;
    const char* path;
    const char* query;  // nullptr: none
  } cases[] = {
      {"publish:live/test", true, SrtMode::Publish, "live/test", nullptr},
      {"publish:/live/test?a=1", true, SrtMode::Publish, "live/test", "a=1"},
      {"subscribe:///live/x", true, SrtMode::Subscribe, "live/x", nullptr},
      {"live/test", true, SrtMode::Subscribe, "live/test", nullptr},
      {"Publish:live", true, SrtMode::Subscribe, "Publish:live", nullptr},
      {"publish:live?", true, SrtMode::Publish, "live", nullptr},
      {"publish:a?b?c", true, SrtMode::Publish, "a", "b?c"},
      {"publish:", false, {}, "", nullptr},
      {"subscribe:/", false, {}, "", nullptr},
      {"?a=b", false, {}, "", nullptr},
      {"/", false, {}, "", nullptr},
      {"", false, {}, "", nullptr},
      {"publish:live/../x", false, {}, "", nullptr},
      {"publish:live//x", false, {}, "", nullptr},
      {"publish:live/x/", false, {}, "", nullptr},
      {"publish:a\\b", false, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_srt_stream_id(c.id);
    // ASSERT rather than EXPECT, because a wrong verdict makes the field checks below meaningless.
    ASSERT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) continue;
    EXPECT_EQ(r->mode, c.mode) << c.id;
    EXPECT_EQ(r->path, c.path) << c.id;
    // Presence is compared first, so a query that is missing or unexpected fails here and the text
    // comparison runs only when both sides have one.
    EXPECT_EQ(r->query.has_value(), c.query != nullptr) << c.id;
    if (c.query && r->query) {
      EXPECT_EQ(*r->query, c.query) << c.id;
    }
  }
  // Values are masked whatever their key, while a part without "=", such as flag, stays readable.
  EXPECT_EQ(masked_stream_id("publish:live/x?sign=abc&t=1&flag"), "publish:live/x?sign=***&t=***&flag");
  // A caller cannot write a line of its own into the log through a refused id: the sink writes
  // its control bytes as \xNN.
  ostrivel::testing::LogCapture cap;
  const ostrivel::Logger srt_log{"plugin_srt::server"};
  // The first ID has no query, so its newline and escape byte reach the sink. In the second the
  // value after "=" is masked, so its \x7f never shows, but the newline inside the key does and
  // must be escaped.
  srt_log.warn("Invalid stream ID: {}", masked_stream_id("x\nFAKE info: forged\x1b[2J"));
  srt_log.warn("Invalid stream ID: {}", masked_stream_id("live/\r?a\nb=c\x7f"));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "warn plugin_srt::server: Invalid stream ID: x\\x0aFAKE info: forged\\x1b[2J",
                             "warn plugin_srt::server: Invalid stream ID: live/\\x0d?a\\x0ab=***"}));
}

TEST(SrtConfig, Table) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only for rows that read successfully; the 0 in refused rows is a filler.
    std::uint32_t latency;
    bool has_pass;
    bool mentions_pass;
  } cases[] = {
      {R"({})", true, 120, false, false},
      {R"({"Latency":200,"maxbw":1000000})", true, 200, false, false},
      {R"({"passphrase":null})", true, 120, false, false},
      {R"({"Passphrase":"0123456789"})", true, 120, true, true},
      // An empty passphrase is none: no encryption, and a section that fails to read falls back.
      {R"({"passphrase":""})", true, 120, false, false},
      {R"({"latency_ms":"x","passphrase":""})", false, 0, false, false},
      {R"([true, ":7000", "", 50])", true, 50, false, false},
      {R"({"latency_ms":4294967296})", false, 0, false, false},
      {R"({"latency_ms":1.5})", false, 0, false, false},
      {R"({"enable":"yes"})", false, 0, false, false},
      {R"({"latency_ms":1,"Latency":2})", false, 0, false, false},
      {R"({"latency_ms":"x","passphrase":"0123456789"})", false, 0, false, true},
      {R"([true, ":7000", null, 50])", true, 50, false, false},
      {R"([true, ":7000", null, 50, 0, 1])", false, 0, false, false},
      {R"("text")", false, 0, false, false},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    auto r = SrtPluginConfig::from_json(j);
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    // Checked before refused rows are skipped: a section that fails to read must still tell
    // whether it named a passphrase.
    EXPECT_EQ(SrtPluginConfig::mentions_passphrase(j), c.mentions_pass) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->latency_ms, c.latency) << c.json;
    EXPECT_EQ(r->passphrase.has_value(), c.has_pass) << c.json;
  }
  // The start refuses a passphrase libsrt cannot take, and a save is judged by the same words.
  const std::pair<const char*, std::optional<std::string>> starts[] = {
      {R"({})", std::nullopt},
      {R"({"passphrase":""})", std::nullopt},
      {R"({"passphrase":"abc"})", "the passphrase must be 10 to 79 bytes long"},
      {R"({"passphrase":"0123456789"})", std::nullopt},
  };
  // Reading and starting are separate verdicts: the three-letter passphrase reads without error
  // and is refused only by start_refusal.
  for (const auto& [text, refusal] : starts)
    EXPECT_EQ(SrtPluginConfig::from_json(nlohmann::json::parse(text))->start_refusal(), refusal) << text;
  EXPECT_FALSE(valid_passphrase("short"));
  // Both ends of the range are inclusive: 10 and 79 bytes pass, 80 does not.
  EXPECT_TRUE(valid_passphrase(std::string(10, 'x')));
  EXPECT_TRUE(valid_passphrase(std::string(79, 'x')));
  EXPECT_FALSE(valid_passphrase(std::string(80, 'x')));
}

TEST(SrtListenAddr, Table) {
  EXPECT_EQ(complete_listen_addr(":6000"), "0.0.0.0:6000");
  EXPECT_EQ(complete_listen_addr("127.0.0.1:7000"), "127.0.0.1:7000");
  EXPECT_EQ(complete_listen_addr("[::]:6000"), "[::]:6000");
  EXPECT_EQ(complete_listen_addr("localhost:6000"), "127.0.0.1:6000");
  // Refused in turn: no colon, nothing at all, a port above 65535, and a bracketed host with no
  // colon before the port.
  for (const char* bad : {"6000", "", "1.2.3.4:70000", "[::1]6000"}) {
    EXPECT_FALSE(complete_listen_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace plugin_srt
