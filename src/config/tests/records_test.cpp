/*
 * Pins how the configuration records are read from YAML, what they refuse, and how they are
 * written back. Text passes through Y into a yaml::Value, then through a record's static read in
 * Direct or Buffered form; read_error turns the result into a string to compare and read_ok into a
 * record. Most tests are tables of such reads, where an unknown key is expected to be ignored and
 * a bad value to give an exact message. The later tests serialize records, check the order or
 * number of the keys, and send the text through emit, parse and deserialize to get an equal
 * record.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/time/bounds.hpp"
#include "config/common.hpp"
#include "config/database.hpp"
#include "config/network.hpp"
#include "config/publish.hpp"
#include "config/room.hpp"
#include "config/subscribe.hpp"
#include "config/user_system.hpp"

namespace ostrivel::config {
namespace {

// A failed parse marks the test failed but does not stop it, since gtest's ASSERT macros need a
// function returning void. The caller then goes on with a default-constructed value, so look at
// this failure before the ones that follow it. The text is printed because the reported position
// is inside this helper.
yaml::Value Y(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : yaml::Value();
}

// Folds both outcomes into one string, so a table can expect "<ok>" in the same column as the
// messages. The text has to be valid YAML even when an error is wanted: the errors under test come
// from the record's read, while a parse failure is reported by Y.
template <typename R>
std::string read_error(std::string_view text, ReadForm form = ReadForm::Direct) {
  auto r = R::read(Y(text), form);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// On an error it records the failure and returns a default record. A check that expects defaults
// may then still hold, but the test has already failed here.
template <typename R>
R read_ok(std::string_view text, ReadForm form = ReadForm::Direct) {
  auto r = R::read(Y(text), form);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : R{};
}

// Keeps the order in which the mapping holds its entries, so comparing the result with a list
// checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const yaml::Value& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.key.as_string());
  return out;
}

// Every interval and time-out of the server's sections is bounded: ten years in its own unit is
// taken, anything beyond is refused, so no timer made from a section overflows in nanoseconds.
TEST(ConfigRecords, DurationsAreBounded) {
  // The limit is taken from the constant, so the test follows a change of it; the value one above
  // it is the first that must be refused.
  const std::string secs = std::to_string(base::kMaxDurationSecs);
  const std::string over = std::to_string(base::kMaxDurationSecs + 1);
  // This is 2 to the power 62. It still fits a signed 64-bit integer, so the bound has to refuse
  // it, not the limits of the integer type.
  const std::string huge = "4611686018427387904";
  struct Case {
    // The record type is a template argument of read_error, so a std::function around a lambda
    // lets rows for different records share one table.
    std::function<std::string(const std::string&)> read;  // the error text, "<ok>" when read
    const char* key;
  };
  // These eight keys share the limit in seconds. The field buffer_time has a limit in milliseconds
  // and is checked after the loop.
  const Case cases[] = {
      {[](const std::string& y) { return read_error<HttpConfig>(y); }, "read_timeout"},
      {[](const std::string& y) { return read_error<HttpConfig>(y); }, "idle_timeout"},
      {[](const std::string& y) { return read_error<QuicConfig>(y); }, "keep_alive_period"},
      {[](const std::string& y) { return read_error<QuicConfig>(y); }, "max_idle_timeout"},
      {[](const std::string& y) { return read_error<PublishConfig>(y); }, "publish_timeout"},
      {[](const std::string& y) { return read_error<PublishConfig>(y); }, "delay_close_time"},
      {[](const std::string& y) { return read_error<SubscribeConfig>(y); }, "sub_timeout"},
      {[](const std::string& y) { return read_error<SubscribeConfig>(y); }, "wait_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.read(std::string(c.key) + ": " + secs), "<ok>");
    // The whole message is compared here: it quotes the refused number and the largest one
    // allowed, so both are part of what a change must keep.
    EXPECT_EQ(c.read(std::string(c.key) + ": " + over), "invalid value: integer `" + over + "`, expected at most " + secs);
    EXPECT_NE(c.read(std::string(c.key) + ": " + huge).find("expected at most"), std::string::npos);
    // Zero is taken, so the bound works at the upper end and does not demand a positive duration.
    EXPECT_EQ(c.read(std::string(c.key) + ": 0"), "<ok>");
  }
  // The number comes back as written, with no conversion between units on reading.
  EXPECT_EQ(read_ok<PublishConfig>("buffer_time: " + std::to_string(base::kMaxDurationMillis)).buffer_time,
            base::kMaxDurationMillis);
  // The largest unsigned 64-bit integer. If it were turned into a signed number it would become -1
  // and pass an upper bound, so it must be compared as unsigned.
  EXPECT_NE(read_error<PublishConfig>("buffer_time: 18446744073709551615").find("expected at most"), std::string::npos);
}

// In Direct form a null document counts as an empty mapping. Buffered form also takes the empty
// mapping but refuses null as a wrong type.
TEST(Records, NullAndEmptyGiveDefaults) {
  EXPECT_EQ(read_ok<PublishConfig>("~"), PublishConfig{});
  EXPECT_EQ(read_ok<PublishConfig>("{}"), PublishConfig{});
  EXPECT_EQ(read_ok<CommonConfig>("{}"), CommonConfig{});
  EXPECT_EQ(read_ok<CommonConfig>("~"), CommonConfig{});
  EXPECT_EQ(read_ok<PublishConfig>("{}", ReadForm::Buffered), PublishConfig{});
  EXPECT_EQ(read_error<PublishConfig>("~", ReadForm::Buffered),
            "invalid type: unit value, expected struct PublishConfig");
  // The comparisons above hold whatever the defaults are, because both sides come from the same
  // type. The literals below are what notices a changed default.
  PublishConfig p;
  EXPECT_EQ(p.publish_timeout, 10u);
  EXPECT_EQ(p.ring_size, 256u);
  EXPECT_EQ(p.audio_buffer_capacity, 64u);
  EXPECT_EQ(p.max_buffer_time, 10000u);
  EXPECT_EQ(p.secret_arg_name, "secret");
  EXPECT_EQ(p.expire_arg_name, "expire");
  SubscribeConfig s;
  EXPECT_TRUE(s.sub_video && s.sub_audio && s.sub_data && !s.iframe_only);
  EXPECT_EQ(s.transcode.audio_bitrate, 128000u);
  EXPECT_EQ(DbConfig{}.dsn, "sqlite:vx9.db?mode=rwc");
  EXPECT_EQ(HttpConfig{}.cors_origins, std::vector<std::string>{"*"});
}

// Which spellings are accepted differs from field to field: `WaitCloseTimeout` sets its field
// while `MaxBufferTime` in the same record is ignored. An unaccepted spelling is no error, so the
// rows marked ignored check that the default stays. Their value must differ from that default to
// prove anything, as 5 does against 10000.
TEST(Records, AcceptedKeyForms) {
  struct Case {
    const char* name;
    std::function<bool()> check;
  } cases[] = {
      {"PublicIP", [] { return read_ok<CommonConfig>("PublicIP: 1.2.3.4").public_ip == "1.2.3.4"; }},
      {"PUBLICIP ignored", [] { return read_ok<CommonConfig>("PUBLICIP: x").public_ip.empty(); }},
      {"Public_IP ignored", [] { return read_ok<CommonConfig>("Public_IP: x").public_ip.empty(); }},
      {"publicIp ignored", [] { return read_ok<CommonConfig>("publicIp: x").public_ip.empty(); }},
      {"database", [] { return read_ok<CommonConfig>("database: {dsn: x}").db.dsn == "x"; }},
      {"WaitCloseTimeout", [] { return read_ok<PublishConfig>("WaitCloseTimeout: 3").wait_close_timeout == 3; }},
      {"waitclosetimeout", [] { return read_ok<PublishConfig>("waitclosetimeout: 4").wait_close_timeout == 4; }},
      {"AudioBufferCapacity ignored",
       [] { return read_ok<PublishConfig>("AudioBufferCapacity: 5").audio_buffer_capacity == 64; }},
      {"MaxBufferTime ignored", [] { return read_ok<PublishConfig>("MaxBufferTime: 5").max_buffer_time == 10000; }},
      {"opusToAac", [] { return !read_ok<TranscodeConfig>("opusToAac: false").opus_to_aac; }},
      {"opustoaac ignored", [] { return read_ok<TranscodeConfig>("opustoaac: false").opus_to_aac; }},
      {"subvideo", [] { return !read_ok<SubscribeConfig>("subvideo: false").sub_video; }},
      {"IFrameOnly", [] { return read_ok<SubscribeConfig>("IFrameOnly: true").iframe_only; }},
      {"IframeOnly ignored", [] { return !read_ok<SubscribeConfig>("IframeOnly: true").iframe_only; }},
      {"noDelay", [] { return !read_ok<TcpConfig>("noDelay: false").no_delay; }},
      {"NODELAY ignored", [] { return read_ok<TcpConfig>("NODELAY: false").no_delay; }},
      {"CORS ignored", [] { return read_ok<HttpConfig>("CORS: false").cors; }},
      {"Password ignored", [] { return read_ok<HttpConfig>("Password: x").password.empty(); }},
      {"user_name", [] { return read_ok<HttpConfig>("user_name: bob").username == "bob"; }},
      {"ListenAddrTLS", [] { return read_ok<HttpConfig>("ListenAddrTLS: ':443'").listen_addr_tls == ":443"; }},
      {"DSN ignored", [] { return read_ok<DbConfig>("DSN: x\ntype: mysql").dsn == "sqlite:vx9.db?mode=rwc"; }},
      {"admin UserName ignored", [] { return read_ok<AdminConfig>("UserName: x\nPassword: y") == AdminConfig{}; }},
      {"JWTSecret", [] { return read_ok<AdminConfig>("JWTSecret: s").jwt_secret == "s"; }},
      {"MaxUsersPerRoom ignored", [] { return read_ok<RoomConfig>("MaxUsersPerRoom: 5").max_users_per_room == 0; }},
      {"Enabled ignored", [] { return read_ok<UserSystemConfig>("Enabled: false").enabled; }},
      {"deep unknown ignored", [] { return read_ok<CommonConfig>("x: {a: {b: [1, {c: 2}]}}") == CommonConfig{}; }},
      {"tagged scalar", [] { return read_ok<HttpConfig>("listen_addr: !addr ':80'").listen_addr == ":80"; }},
      {"cors_origins null", [] { return read_ok<HttpConfig>("cors_origins: ~").cors_origins.empty(); }},
      {"cors_origins empty", [] { return read_ok<HttpConfig>("cors_origins: []").cors_origins.empty(); }},
      {"read_timeout 0", [] { return read_ok<HttpConfig>("read_timeout: 0").read_timeout == 0; }},
      {"score_ratio int", [] { return read_ok<PKConfig>("score_ratio: 2").score_ratio == 2.0; }},
      {"relay_mode -1", [] { return read_ok<PublishConfig>("relay_mode: -1").relay_mode == -1; }},
      {"sync_mode -1", [] { return read_ok<SubscribeConfig>("sync_mode: -1").sync_mode == -1; }},
      {"limit max", [] {
         // The largest u32, 2 to the power 32 less 1, has to survive unchanged. The value -1 for
         // the same field is refused in ReadErrors.
         return read_ok<UserSystemConfig>("auto_seed_scoped_roles_limit: 4294967295").auto_seed_scoped_roles_limit ==
                4294967295u;
       }},
  };
  // A failed row would show no more than a false result, so its name is printed to tell which one
  // it was.
  for (const auto& c : cases) EXPECT_TRUE(c.check()) << c.name;
}

// The wording separates two cases. A wrong kind is an "invalid type", as 1.5 or even 10.0 for an
// integer field; an integer outside the field's range is an "invalid value", as -1 for usize or
// 4294967296 for u32. Quoted text is not converted, so '5' is no number. Two spellings of one
// field in the same mapping are a duplicate, reported under the name with underscores.
TEST(Records, ReadErrors) {
  struct Case {
    std::function<std::string()> run;
    const char* message;
  } cases[] = {
      {[] { return read_error<CommonConfig>("PublicIP: a\npublic_ip: b"); }, "duplicate field `public_ip`"},
      {[] { return read_error<CommonConfig>("db: {}\ndatabase: {}"); }, "duplicate field `db`"},
      {[] { return read_error<CommonConfig>("enable_auth: 'true'"); },
       "invalid type: string \"true\", expected a boolean"},
      {[] { return read_error<CommonConfig>("publish: []"); }, "invalid type: sequence, expected struct PublishConfig"},
      {[] { return read_error<CommonConfig>("public_ip: 5"); }, "invalid type: integer `5`, expected a string"},
      {[] { return read_error<CommonConfig>("5"); }, "invalid type: integer `5`, expected struct CommonConfig"},
      {[] { return read_error<CommonConfig>("1: x"); }, "invalid type: integer `1`, expected field identifier"},
      {[] { return read_error<PublishConfig>("WaitCloseTimeout: 1\nwaitclosetimeout: 2"); },
       "duplicate field `wait_close_timeout`"},
      {[] { return read_error<PublishConfig>("ring_size: 1.5"); },
       "invalid type: floating point `1.5`, expected usize"},
      {[] { return read_error<PublishConfig>("ring_size: -1"); }, "invalid value: integer `-1`, expected usize"},
      {[] { return read_error<PublishConfig>("relay_mode: 2147483648"); },
       "invalid value: integer `2147483648`, expected i32"},
      {[] { return read_error<PublishConfig>("max_count: 5000000000"); },
       "invalid value: integer `5000000000`, expected u32"},
      {[] { return read_error<PublishConfig>("publish_timeout: '5'"); }, "invalid type: string \"5\", expected u64"},
      {[] { return read_error<PublishConfig>("key: \"a\\\"b\\\\c\\n\""); }, "<ok>"},
      {[] { return read_error<PublishConfig>("max_count: \"x\\\"y\""); },
       "invalid type: string \"x\\\"y\", expected u32"},
      {[] { return read_error<SubscribeConfig>("sub_video: 0"); }, "invalid type: integer `0`, expected a boolean"},
      {[] { return read_error<SubscribeConfig>("transcode: {audio_bitrate: 4294967296}"); },
       "invalid value: integer `4294967296`, expected u32"},
      {[] { return read_error<TranscodeConfig>("[]"); }, "invalid type: sequence, expected struct TranscodeConfig"},
      {[] { return read_error<HttpConfig>("cors_origins: '*'"); }, "invalid type: string \"*\", expected a sequence"},
      {[] { return read_error<HttpConfig>("cors_origins: [1]"); }, "invalid type: integer `1`, expected a string"},
      {[] { return read_error<HttpConfig>("listen_addr: 8080"); }, "invalid type: integer `8080`, expected a string"},
      {[] { return read_error<HttpConfig>("listenaddr: a\nlisten_addr: b"); }, "duplicate field `listen_addr`"},
      {[] { return read_error<TcpConfig>("read_buffer_size: -1"); }, "invalid value: integer `-1`, expected usize"},
      {[] { return read_error<QuicConfig>("keep_alive_period: 1.5"); },
       "invalid type: floating point `1.5`, expected u64"},
      {[] { return read_error<DbConfig>("max_open_conns: 4294967296"); },
       "invalid value: integer `4294967296`, expected u32"},
      {[] { return read_error<DbConfig>("max_open_conns: 10.0"); },
       "invalid type: floating point `10.0`, expected u32"},
      {[] { return read_error<DbConfig>("ConnMaxLifetime: 1\nconn_max_lifetime: 2"); },
       "duplicate field `conn_max_lifetime`"},
      {[] { return read_error<AdminConfig>("[1]"); }, "invalid type: sequence, expected struct AdminConfig"},
      {[] { return read_error<AdminConfig>("admin"); }, "invalid type: string \"admin\", expected struct AdminConfig"},
      {[] { return read_error<PKConfig>("score_ratio: x"); }, "invalid type: string \"x\", expected f64"},
      {[] { return read_error<LiveExtensionConfig>("max_audience: 4294967296"); },
       "invalid value: integer `4294967296`, expected u32"},
      {[] { return read_error<RoomConfig>("verify_url: 5"); }, "invalid type: integer `5`, expected a string"},
      {[] { return read_error<RoomConfig>("private_rooms: {r1: 5}"); },
       "invalid type: integer `5`, expected a string"},
      {[] { return read_error<RoomConfig>("[1, 2]"); }, "invalid type: sequence, expected struct RoomConfig"},
      {[] { return read_error<UserSystemConfig>("password_verify_enabled: 'true'"); },
       "invalid type: string \"true\", expected a boolean"},
      {[] { return read_error<UserSystemConfig>("auto_seed_scoped_roles_limit: -1"); },
       "invalid value: integer `-1`, expected u32"},
      {[] { return read_error<UserSystemConfig>("auto_seed_scoped_roles_limit: 1.0"); },
       "invalid type: floating point `1.0`, expected u32"},
  };
  // The left side is a std::string, so the texts are compared and not the pointers. A failure
  // prints both messages, which is enough to find the row.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.message);
}

TEST(Records, BufferedForm) {
  // Positional sequences fill fields in declaration order.
  auto p = read_ok<PublishConfig>("[7, true]", ReadForm::Buffered);
  // Element 0 goes to max_count and element 1 to kick_exist, the first two keys in the written
  // order checked further down. Reordering the fields therefore changes what such a sequence
  // means.
  EXPECT_EQ(p.max_count, 7u);
  EXPECT_TRUE(p.kick_exist);
  // A sequence shorter than the record is accepted, and the fields it does not reach keep their
  // defaults.
  EXPECT_EQ(p.publish_timeout, 10u);
  // One element too many is an error, unlike one too few: the record has three fields and four
  // values are given.
  EXPECT_EQ(read_error<TranscodeConfig>("[true, true, 1, 2]", ReadForm::Buffered),
            "invalid length 4, expected 3 elements in sequence");
  // In Direct form the same null gives an empty list, as the row "cors_origins null" shows.
  EXPECT_EQ(read_error<HttpConfig>("cors_origins: ~", ReadForm::Buffered),
            "invalid type: unit value, expected a sequence");
  // Unsigned keys select a field by index; out of range ones are ignored.
  EXPECT_EQ(read_ok<PublishConfig>("{0: 9, 99: 1}", ReadForm::Buffered).max_count, 9u);
  // A negative key is not an index out of range like 99, which is skipped; it is a key of the
  // wrong type and fails the whole read.
  EXPECT_EQ(read_error<PublishConfig>("{-1: 9}", ReadForm::Buffered),
            "invalid type: integer `-1`, expected field identifier");
  // Positional input belongs to the Buffered form. In Direct form a sequence is refused for its
  // kind, before its elements matter.
  EXPECT_EQ(read_error<PublishConfig>("[1, 2]"), "invalid type: sequence, expected struct PublishConfig");
}

TEST(Records, RoomDefaultsDependOnPresence) {
  EXPECT_EQ(read_ok<RoomConfig>("{}"), RoomConfig{});
  EXPECT_EQ(read_ok<RoomConfig>("~"), RoomConfig{});
  // With no `meeting` key the limit is 0, whereas naming the key, even with null or an empty
  // mapping, gives 100 in the next two checks. Treating an absent section like an empty one would
  // break this difference.
  EXPECT_EQ(read_ok<RoomConfig>("app_name: x").meeting.max_participants, 0u);
  EXPECT_EQ(read_ok<RoomConfig>("meeting: ~").meeting.max_participants, 100u);
  EXPECT_EQ(read_ok<RoomConfig>("meeting: {}").meeting.max_participants, 100u);
  // The live section has no such split: naming it and an empty `pk` gives the same record as
  // leaving it out.
  EXPECT_EQ(read_ok<RoomConfig>("live: {pk: {}}").live, LiveExtensionConfig{});
  EXPECT_FALSE(read_ok<RoomConfig>("verify_url: ~").verify_url.has_value());
  EXPECT_EQ(read_ok<RoomConfig>("verify_url: http://x").verify_url, std::optional<std::string>("http://x"));
  EXPECT_EQ(read_ok<RoomConfig>("private_rooms: {r1: pw}").private_rooms.at("r1"), "pw");
  // Zero is a value that was set and must not be confused with an absent one; null on the same
  // field leaves it without a value.
  EXPECT_EQ(read_ok<LiveRetentionConfig>("report_retention_days: 0\nother: x").report_retention_days,
            std::optional<std::uint32_t>(0));
  EXPECT_FALSE(read_ok<LiveRetentionConfig>("report_retention_days: ~").report_retention_days);
  // The keys auth_type and auth_url directly in this section do not produce an external_auth. The
  // next test gives that member under a key of its own.
  auto us = read_ok<UserSystemConfig>("enabled: false\nauth_type: jwt\nauth_url: x");
  EXPECT_FALSE(us.enabled);
  EXPECT_FALSE(us.external_auth);
  EXPECT_EQ(us.default_status, "active");
}

TEST(Records, UserSystemExternalAuth) {
  auto mapped = read_ok<UserSystemConfig>(
      "password_verify_enabled: true\nexternal_auth:\n  auth_type: custom\n  custom:\n"
      "    validate_url: http://127.0.0.1:1/v\n    method: POST\n    timeout: 1\n    headers: {X-Key: k}\n");
  // ASSERT ends the test here, because the lines below dereference the optional.
  ASSERT_TRUE(mapped.external_auth);
  EXPECT_EQ(mapped.external_auth->custom->validate_url, "http://127.0.0.1:1/v");
  // Setting a timeout yields an optional holding 1, so a timeout that was given can be told from
  // none.
  EXPECT_EQ(mapped.external_auth->custom->timeout, std::optional<std::uint64_t>(1));
  EXPECT_EQ(mapped.external_auth->custom->headers->at("X-Key"), "k");
  // The configuration centre's form: YAML text holding the mapping.
  auto text = read_ok<UserSystemConfig>("external_auth: \"auth_type: jwt\\njwt: {public_key: pk}\"");
  // The doubled backslash in the C++ literal reaches YAML as an escape inside double quotes and
  // becomes a line break. The member is then a string of two lines, which is parsed a second time
  // to give the mapping.
  ASSERT_TRUE(text.external_auth);
  EXPECT_EQ(text.external_auth->jwt->public_key, "pk");
  // A malformed one stays absent with its reason, and the other members keep their values.
  for (const char* bad : {"external_auth: 5", "external_auth: {custom: {}}", "external_auth: \"[: x\"",
                          "external_auth: {auth_type: custom, custom: {method: GET}}"}) {
    // The four texts are a plain number, a mapping without auth_type, text that is not YAML, and a
    // custom block with nothing but a method. Going through read_ok also requires that the read as
    // a whole succeeds: the fault is kept in external_auth_error and not returned as the record's
    // error.
    auto r = read_ok<UserSystemConfig>(std::string("password_verify_enabled: true\n") + bad);
    EXPECT_FALSE(r.external_auth) << bad;
    EXPECT_TRUE(r.external_auth_error) << bad;
    EXPECT_TRUE(r.password_verify_enabled) << bad;
  }
  // Never written back.
  EXPECT_EQ(keys_of(mapped.serialize()).size(), 5u);
}

TEST(Records, WrittenFormOrderAndRoundTrip) {
  // The expected lists fix the order of the keys, so moving a field in the written form fails here
  // even if reading still works.
  EXPECT_EQ(keys_of(DbConfig{}.serialize()),
            (std::vector<std::string>{"dsn", "max_idle_conns", "max_open_conns", "conn_max_lifetime"}));
  EXPECT_EQ(keys_of(AdminConfig{}.serialize()),
            (std::vector<std::string>{"enable_login", "username", "password", "jwt_secret", "file_path"}));
  EXPECT_EQ(keys_of(PublishConfig{}.serialize()),
            (std::vector<std::string>{"max_count", "kick_exist", "publish_timeout", "wait_close_timeout",
                                      "delay_close_time", "idle_timeout", "buffer_time", "key", "secret_arg_name",
                                      "expire_arg_name", "ring_size", "pub_type", "relay_mode", "speed_limit",
                                      "audio_buffer_capacity", "max_fps", "max_buffer_time"}));
  auto http = HttpConfig{}.serialize();
  // Eleven keys without allowed_hosts, which a default record does not write; HttpAllowedHosts
  // expects twelve once hosts are set.
  EXPECT_EQ(keys_of(http).size(), 11u);
  EXPECT_EQ(*http.find("cors_origins"), yaml::Value::sequence({yaml::Value::string("*")}));
  auto quic = keys_of(QuicConfig{}.serialize());
  EXPECT_EQ(quic.size(), 9u);
  EXPECT_EQ(quic.back(), "max_uni_streams");
  auto sub = SubscribeConfig{}.serialize();
  EXPECT_EQ(keys_of(sub).back(), "transcode");
  EXPECT_EQ(keys_of(*sub.find("transcode")), (std::vector<std::string>{"opus_to_aac", "aac_to_opus", "audio_bitrate"}));

  // The records get values that differ from known defaults where it matters, such as 0 for a
  // publish_timeout of 10. A field lost on the way out or back would return as its default and
  // break the equality.
  PublishConfig p;
  p.relay_mode = -1;
  p.key = "k";
  p.publish_timeout = 0;
  // A negative mode must be written as a signed integer; stored as unsigned it would turn into a
  // huge number.
  EXPECT_EQ(*p.serialize().find("relay_mode"), yaml::Value::integer(-1));
  SubscribeConfig s;
  s.sync_mode = -1;
  // Changes a field of a nested record, so the round trip also covers the mapping below
  // `transcode`.
  s.transcode.opus_to_aac = false;
  HttpConfig h;
  h.cors_origins = {"a", "b"};
  RoomConfig r;
  r.verify_url = "http://v";
  r.private_rooms["x"] = "y";
  // Two levels deep, and 2.5 has an exact binary form, so rounding in the text cannot disturb the
  // comparison.
  r.live.pk.score_ratio = 2.5;
  // Through YAML text and back.
  auto round = [](const auto& rec) {
    using R = std::decay_t<decltype(rec)>;
    auto text = yaml::emit(rec.serialize());
    auto back = R::deserialize(yaml::parse(text).value());
    // The check of ok comes first, so a failed read gives false and value is not asked for.
    return back.ok() && back.value() == rec;
  };
  EXPECT_TRUE(round(p));
  EXPECT_TRUE(round(s));
  EXPECT_TRUE(round(h));
  // The records passed as temporaries check that a purely default record survives the trip as
  // well.
  EXPECT_TRUE(round(TcpConfig{}));
  EXPECT_TRUE(round(UdpConfig{}));
  EXPECT_TRUE(round(QuicConfig{}));
  EXPECT_TRUE(round(DbConfig{}));
  EXPECT_TRUE(round(AdminConfig{}));
  EXPECT_TRUE(round(r));
  EXPECT_TRUE(round(UserSystemConfig{}));
}

// The server's further names: read under their key forms, written back only when some are set.
TEST(Records, HttpAllowedHosts) {
  for (const char* key : {"allowed_hosts", "AllowedHosts", "allowedhosts"}) {
    auto h = read_ok<HttpConfig>(std::string(key) + ": [media.example, \"proxy.example:443\"]");
    EXPECT_EQ(h.allowed_hosts, (std::vector<std::string>{"media.example", "proxy.example:443"})) << key;
    auto written = keys_of(h.serialize());
    // Eleven usual keys plus this one. ASSERT is used because the next line takes the last
    // element, which an empty list does not have.
    ASSERT_EQ(written.size(), 12u);
    EXPECT_EQ(written.back(), "allowed_hosts");
    auto back = HttpConfig::deserialize(yaml::parse(yaml::emit(h.serialize())).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), h);
  }
  // Comparing two fields avoids repeating the message: a plain string where a list belongs must be
  // refused in the same words for both.
  EXPECT_EQ(read_error<HttpConfig>("allowed_hosts: media.example"), read_error<HttpConfig>("cors_origins: media.example"));
  // Without this the comparison above would also hold if both fields accepted the string.
  EXPECT_NE(read_error<HttpConfig>("allowed_hosts: media.example"), "<ok>");
  // An empty list counts as unset and is left out, so the count falls back to eleven.
  EXPECT_EQ(keys_of(read_ok<HttpConfig>("allowed_hosts: []").serialize()).size(), 11u);
}

}  // namespace
}  // namespace ostrivel::config
