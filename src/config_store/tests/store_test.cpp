#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

#include "yaml/json.hpp"
#include "yaml/value.hpp"
#include "config_store/encryptor.hpp"
#include "config_store/hot_reload.hpp"
#include "config_store/repository.hpp"
#include "config_store/secrets.hpp"
#include "config_store/service.hpp"
#include "sdk/testing/secret_urls.hpp"
#include "yaml/json.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"

namespace ostrivel::config_store {
namespace {

using yaml::Value;

template <typename T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await std::move(a);
    out.emplace(std::move(r));
  };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  return std::move(*out);
}

std::string temp_dir() {
  static int seq = 0;
  auto p = std::filesystem::temp_directory_path() / ("ostrivel-store-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

std::shared_ptr<ValueEncryptor> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return std::make_shared<AesGcmEncryptor>(k);
}

// Every kind's text reaches replies such as "Failed to persist config: {}": in English (plain
// ASCII) like the rest of the API, with the message of the kinds that carry one.
TEST(StoreErrors, TextsAreEnglishAndKeepTheirMessage) {
  using K = ConfigStoreError::Kind;
  for (int k = 0; k <= static_cast<int>(K::HotReloadNotRunning); ++k) {
    const auto kind = static_cast<K>(k);
    const std::string text = ConfigStoreError{kind, "the cause"}.to_string();
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << k << ": " << text;
    const bool without_message = kind == K::ConcurrentModification || kind == K::HotReloadAlreadyRunning ||
                                 kind == K::HotReloadNotRunning;
    EXPECT_EQ(text.find(": the cause") != std::string::npos, !without_message) << k << ": " << text;
  }
}

TEST(Encryption, SealedValuesOpenAgainAndResistTampering) {
  auto enc = test_key();
  auto a = seal(*enc, "s3cret");
  auto b = seal(*enc, "s3cret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value(), b.value());  // a fresh nonce every time
  EXPECT_EQ(a.value().rfind("ENC:AES-256-GCM:1:", 0), 0u);
  EXPECT_EQ(unseal(*enc, a.value()).value(), "s3cret");
  std::string tampered = a.value();
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';  // inside the ciphertext, clear of the padding bits
  EXPECT_FALSE(unseal(*enc, tampered));
  std::array<std::uint8_t, 32> other{};
  EXPECT_FALSE(unseal(AesGcmEncryptor(other), a.value()));
  // Rows of the pass-through encoder still read.
  EXPECT_EQ(unseal(*enc, "ENC:NOOP:0:" + base64_encode("old")).value(), "old");
  EXPECT_EQ(mask_sensitive_value("abcdefgh"), "****");
}

TEST(Encryption, KeySettingIsCheckedAndTheKeyFileIsMadeOnceOwnerOnly) {
  EXPECT_EQ(AesGcmEncryptor::from_base64(base64_encode(std::string(16, 'x'))).error().to_string(),
            "encryption error: the key must be 32 bytes (256 bits), got: 16");
  EXPECT_FALSE(AesGcmEncryptor::from_base64("not base64!"));
  const std::string dir = temp_dir();
  KeySource src{std::nullopt, key_file_for_database(dir + "/vx9.db")};
  auto first = load_encryptor(src);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(src.key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sealed = seal(*first.value(), "value").value();
  auto second = load_encryptor(src);
  ASSERT_TRUE(second);
  EXPECT_EQ(unseal(*second.value(), sealed).value(), "value");
  std::filesystem::remove_all(dir);
}

TEST(Secrets, SealOpenMaskAndMaskSentBack) {
  auto enc = test_key();
  auto doc = yaml::parse(
                 "chunk_size: 4096\npublish:\n  key: key-in-clear\n  secret_arg_name: secret\npassword: password-in-clear\n"
                 "db:\n  dsn: postgres://u:hunter2@h/db\nname: plain\napi_key: ''\n"
                 "secret:\n  key: crypto-key-in-clear\n  iv: crypto-iv-in-clear\nother:\n  iv: not-a-secret\n"
                 "homekit:\n  devices:\n  - name: door\n    pairing_code: 031-45-154\n    ltsk: ltsk-in-clear\n    ltpk: public\n")
                 .value();
  auto sealed = seal_secrets(doc, *enc).value();
  const std::string text = yaml::emit(sealed);
  for (const char* clear : {"key-in-clear", "password-in-clear", "hunter2", "crypto-iv-in-clear", "031-45-154", "ltsk-in-clear"}) EXPECT_EQ(text.find(clear), std::string::npos) << clear;
  EXPECT_NE(text.find("secret_arg_name: secret"), std::string::npos);  // a name, not a secret
  EXPECT_NE(text.find("iv: not-a-secret"), std::string::npos);          // a vector outside "secret"
  EXPECT_NE(text.find("ltpk: public"), std::string::npos);               // the public half stays readable
  EXPECT_EQ(open_secrets(sealed, *enc).value(), doc);
  const std::string masked = yaml::emit(mask_secrets(doc));
  EXPECT_NE(masked.find("key: '****'"), std::string::npos) << masked;
  EXPECT_NE(masked.find("postgres://u:****@h/db"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  auto back = keep_masked_secrets(yaml::parse("publish:\n  key: '****'\npassword: new\n").value(), doc).value();
  EXPECT_EQ(back.find("publish")->find("key")->as_string(), "key-in-clear");
  EXPECT_EQ(back.find("password")->as_string(), "new");
}

// A secret is masked by its key whatever the shape of its value: a mapping, a list, a number; a
// switch named after a secret is no secret, and the keys of a mapping stay in view.
TEST(Secrets, ASecretOfAnyShapeIsMaskedByItsKey) {
  struct Case {
    const char* config;  // JSON
    const char* shown;
  };
  const Case cases[] = {
      {R"({"passphrase":{"x":"hunter2-secret-77"}})", R"({"passphrase":{"x":"****"}})"},
      {R"({"passphrase":["hunter2-secret-77",{"y":"hunter3"}]})", R"({"passphrase":["****",{"y":"****"}]})"},
      {R"({"passphrase":12345678901})", R"({"passphrase":"****"})"},
      {R"({"sip":[{"password":7734}]})", R"({"sip":[{"password":"****"}]})"},
      {R"({"passphrase":null,"api_key":""})", R"({"api_key":"","passphrase":null})"},
      {R"({"password_verify_enabled":true,"latency_ms":120})", R"({"latency_ms":120,"password_verify_enabled":true})"},
      {R"({"secret":{"key":"k-in-clear","iv":"iv-in-clear"}})", R"({"secret":{"iv":"****","key":"****"}})"},
  };
  for (const auto& c : cases) {
    const auto config = nlohmann::json::parse(c.config);
    EXPECT_EQ(mask_secrets(config).dump(), c.shown) << c.config;
    const std::string yaml_shown = yaml::emit(mask_secrets(yaml::from_json(config)));
    for (const char* secret : {"hunter2", "hunter3", "12345678901", "7734", "in-clear"})
      EXPECT_EQ(yaml_shown.find(secret), std::string::npos) << yaml_shown;
  }
}

// Every text of a configuration view shows URLs and addresses with their credentials masked, in
// mappings and lists alike; the view sent back unchanged keeps every stored value, a changed value
// is taken as sent.
TEST(Secrets, UrlsInViewsAreMaskedAndTheViewSentBackKeepsThem) {
  for (const auto& f : sdk::testing::kSecretUrls) {
    const std::string url(f.url);
    const nlohmann::json config = {{"local_rtmp", url},
                                   {"onpub", {{"live/in", {{"outputs", {{{"target", url}}, {{"target", "rtmp://h/plain"}}}}}}}},
                                   {"sip", {{{"password", "sip-pw"}, {"server", "u:addr-pw@h:5060"}}}},
                                   {"urls", {url}}};
    const nlohmann::json shown = mask_secrets(config);
    const std::string text = shown.dump();
    for (std::string_view secret : {f.secret, std::string_view("sip-pw"), std::string_view("addr-pw")})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(shown["onpub"]["live/in"]["outputs"][0]["target"], std::string(f.masked));
    EXPECT_EQ(shown["onpub"]["live/in"]["outputs"][1]["target"], "rtmp://h/plain");
    EXPECT_EQ(shown["sip"][0]["server"], "u:****@h:5060");
    // The YAML form is masked the same way.
    EXPECT_EQ(yaml::emit(mask_secrets(yaml::from_json(config))).find(f.secret), std::string::npos);

    const Value current = yaml::from_json(config);
    EXPECT_EQ(keep_masked_secrets(yaml::from_json(shown), current).value(), current) << text;
    nlohmann::json edited = shown;
    edited["local_rtmp"] = "rtmp://127.0.0.1/live";
    edited["onpub"]["live/in"]["outputs"][1]["target"] = "rtmp://u:new@h/x";
    const auto back = yaml::to_json(keep_masked_secrets(yaml::from_json(edited), current).value()).value();
    EXPECT_EQ(back["local_rtmp"], "rtmp://127.0.0.1/live");
    EXPECT_EQ(back["onpub"]["live/in"]["outputs"][0]["target"], url);
    EXPECT_EQ(back["onpub"]["live/in"]["outputs"][1]["target"], "rtmp://u:new@h/x");
    EXPECT_EQ(back["sip"][0]["password"], "sip-pw");
    EXPECT_EQ(back["urls"][0], url);
  }
  // A masked text that masks nothing stored is refused, naming its field.
  const auto lone = keep_masked_secrets(yaml::from_json(nlohmann::json{{"t", "rtmp://u:****@h/x"}}), std::nullopt);
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error(), "`t`: send the whole value to change a masked secret");
}

// A masked value gets its secret back by what it says, wherever it comes back; what holds the
// mask but masks no stored value is refused, so the mask is never stored.
TEST(Secrets, MaskedValuesAreMatchedByWhatTheySay) {
  for (const auto& f : sdk::testing::kSecretUrls) {
    const std::string url(f.url), masked(f.masked);
    const nlohmann::json config = {
        {"outputs", {{{"url", url}, {"password", "item-pw"}}}}, {"urls", {url}}, {"local_rtmp", "rtmp://h/a"}};
    const Value current = yaml::from_json(config);
    struct Case {
      nlohmann::json sent;
      std::optional<nlohmann::json> stored;  // nullopt: refused
      const char* field;
    } cases[] = {
        // Moved to the second place of its list, behind a new item.
        {{{"outputs", {{{"url", "rtmp://h/new"}}, {{"url", masked}, {"password", "****"}}}}},
         nlohmann::json{{"outputs", {{{"url", "rtmp://h/new"}}, {{"url", url}, {"password", "item-pw"}}}}}, ""},
        {{{"urls", {"rtmp://h/new", masked}}}, nlohmann::json{{"urls", {"rtmp://h/new", url}}}, ""},
        // Moved to another key of the same configuration.
        {{{"local_rtmp", masked}}, nlohmann::json{{"local_rtmp", url}}, ""},
        // The masked form with its other parts edited masks nothing stored.
        {{{"urls", {masked + "x"}}}, std::nullopt, "urls[0]"},
        {{{"outputs", {{{"url", "rtmp://h/new"}, {"password", "****"}}, {{"url", url}}}}}, std::nullopt,
         "outputs[0].password"},
        {{{"local_rtmp", "****"}}, std::nullopt, "local_rtmp"},
    };
    for (const auto& c : cases) {
      auto got = keep_masked_secrets(yaml::from_json(c.sent), current);
      if (c.stored) {
        ASSERT_TRUE(got) << c.sent.dump() << ": " << got.error();
        EXPECT_EQ(yaml::to_json(got.value()).value(), *c.stored) << c.sent.dump();
      } else {
        ASSERT_FALSE(got) << c.sent.dump();
        EXPECT_EQ(got.error(), std::string("`") + c.field + "`: send the whole value to change a masked secret");
      }
    }
  }
  // Two stored secrets with the same masked form: only its own place tells which.
  const Value two = yaml::from_json(nlohmann::json{{"a", "rtmp://u:p1@h/x"}, {"b", "rtmp://u:p2@h/x"}});
  EXPECT_EQ(yaml::to_json(keep_masked_secrets(yaml::from_json(nlohmann::json{{"a", "rtmp://u:****@h/x"}}), two).value())
                .value()["a"],
            "rtmp://u:p1@h/x");
  EXPECT_FALSE(keep_masked_secrets(yaml::from_json(nlohmann::json{{"c", "rtmp://u:****@h/x"}}), two));
}

// Two stored outputs whose URLs differ only in their passwords show alike. Each item sent back as
// shown keeps the stored item at its own place first, a stored item is given back once at most,
// and a shown form both share, away from both their places, is refused: guessing would swap them.
TEST(Secrets, LookAlikeSecretsKeepTheirOwnPlaces) {
  const std::string a = "rtmp://u:aaaaPW1@127.0.0.1:1/live/x", b = "rtmp://u:aaabPW2@127.0.0.1:1/live/x";
  const std::string x = mask_secrets(nlohmann::json(a)).get<std::string>();
  ASSERT_EQ(x, mask_secrets(nlohmann::json(b)).get<std::string>());
  const std::string n = "rtmp://127.0.0.1:1/live/n";
  const nlohmann::json as_text = {{"outputs", {a, b}}};
  const nlohmann::json as_records = {{"outputs", {{{"target", a}}, {{"target", b}}}}};
  auto records = [](std::vector<std::string> t) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& s : t) out.push_back({{"target", s}});
    return out;
  };
  struct Case {
    nlohmann::json stored;
    nlohmann::json sent;                   // the outputs sent back
    std::optional<nlohmann::json> kept;    // nullopt: refused
    const char* error;
  } cases[] = {
      {as_text, {x, x}, nlohmann::json{a, b}, ""},
      {as_text, {x}, nlohmann::json{a}, ""},
      {as_text, {x, n}, nlohmann::json{a, n}, ""},
      {as_text, {n, x}, nlohmann::json{n, b}, ""},
      // At b's place b; the one left is a.
      {as_text, {n, x, x}, nlohmann::json{n, b, a}, ""},
      {as_text, {n, n, x}, std::nullopt,
       "`outputs[2]`: the masked value stands for more than one stored secret; send the whole value"},
      {as_text, {x, x, x}, std::nullopt, "`outputs[2]`: send the whole value to change a masked secret"},
      {as_records, records({x, x}), records({a, b}), ""},
      {as_records, records({n, x}), records({n, b}), ""},
      {as_records, records({n, n, x}), std::nullopt,
       "`outputs[2]`: the masked value stands for more than one stored secret; send the whole value"},
  };
  for (const auto& c : cases) {
    auto got = keep_masked_secrets(yaml::from_json(nlohmann::json{{"outputs", c.sent}}), yaml::from_json(c.stored));
    if (c.kept) {
      ASSERT_TRUE(got) << c.sent.dump() << ": " << got.error();
      EXPECT_EQ(yaml::to_json(got.value()).value()["outputs"], *c.kept) << c.sent.dump();
    } else {
      ASSERT_FALSE(got) << c.sent.dump();
      EXPECT_EQ(got.error(), c.error) << c.sent.dump();
    }
  }
}

TEST(Secrets, RoomPasswordsAndVerifierHeaders) {
  auto enc = test_key();
  auto doc = yaml::parse(
                 "room:\n  private_rooms:\n    r2: room-pw-clear\n  verify_headers:\n    X-Api: header-clear\n"
                 "  verify_url: http://v/check\n")
                 .value();
  const std::string text = yaml::emit(seal_secrets(doc, *enc).value());
  for (const char* clear : {"room-pw-clear", "header-clear"}) EXPECT_EQ(text.find(clear), std::string::npos) << clear;
  EXPECT_NE(text.find("http://v/check"), std::string::npos);
  EXPECT_EQ(open_secrets(seal_secrets(doc, *enc).value(), *enc).value(), doc);
}

TEST(Values, ParsingAndTexts) {
  struct Case {
    const char* text;
    ValueType type;
    bool ok;
    const char* back;
  };
  const Case cases[] = {
      {"1e3", ValueType::Number, true, "1000"},   {"100.0", ValueType::Number, true, "100"},
      {" 1", ValueType::Number, false, ""},       {"true", ValueType::Boolean, true, "true"},
      {"TRUE", ValueType::Boolean, false, ""},     {"{\"b\": 1, \"a\": 2}", ValueType::Json, true, "{\"a\":2,\"b\":1}"},
      {"{", ValueType::Json, false, ""},           {"a: 1", ValueType::Yaml, true, "a: 1"},
  };
  for (const auto& c : cases) {
    auto v = parse_config_value(c.text, c.type);
    ASSERT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v->to_text(), c.back) << c.text;
    }
  }
  EXPECT_EQ(parse_config_value("yes", ValueType::Boolean).error().to_string(), "parse error: invalid boolean: yes");
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    auto p = db::open_config_store("sqlite:" + dir_ + "/c.db?mode=rwc");
    ASSERT_TRUE(p);
    pool_ = p.value();
    repo_ = std::make_shared<SqlConfigRepository>(pool_);
    service_ = std::make_shared<ConfigItemService>(repo_, test_key());
  }
  void TearDown() override {
    pool_->close();
    std::filesystem::remove_all(dir_);
  }
  std::int64_t count(const std::string& sql) {
    return pool_->run_blocking([&](db::Connection& c) { return c.query_int(sql); }).value();
  }
  CreateConfigRequest request(std::string key, std::string value = "x") {
    CreateConfigRequest r;
    r.config_key = std::move(key);
    r.config_name = "name";
    r.config_value = std::move(value);
    return r;
  }
  std::string dir_;
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<SqlConfigRepository> repo_;
  std::shared_ptr<ConfigItemService> service_;
};

TEST_F(Store, SeededRowsWithSqliteTimestampsDecode) {
  auto item = run_sync(repo_->get_by_key("system.log.level", "default"));
  ASSERT_TRUE(item) << item.error().to_string();
  ASSERT_TRUE(item.value());
  EXPECT_EQ(item.value()->config_value.to_text(), "info");
}

TEST_F(Store, CreateAndUpdateWriteItemVersionAndAuditTogether) {
  auto created = run_sync(service_->create_config_record(request("a.b", "v1"), "admin", "10.0.0.1"));
  ASSERT_TRUE(created) << created.error().to_string();
  UpdateConfigRequest up;
  up.version = 1;
  up.config_value = "v2";
  ASSERT_TRUE(run_sync(service_->update_config_record("a.b", up, "admin", "10.0.0.1")));
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='a.b'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM config_versions"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM config_audit_logs WHERE client_ip='10.0.0.1'"), 2);
  // The version the caller read is stale now.
  auto stale = run_sync(service_->update_config_record("a.b", up, "admin", "x"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ConfigStoreError::Kind::ConcurrentModification);
  EXPECT_EQ(stale.error().to_string(), "concurrent modification conflict, refresh and try again");
  // A failing audit insert leaves no half-change behind.
  ASSERT_TRUE(pool_->run_blocking([](db::Connection& c) { return c.execute("DROP TABLE config_audit_logs"); }));
  up.version = 2;
  EXPECT_FALSE(run_sync(service_->update_config_record("a.b", up, "admin", "x")));
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='a.b'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM config_versions"), 2);
  EXPECT_FALSE(run_sync(service_->create_config_record(request("c.d"), "admin", "x")));
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='c.d'"), 0);
}

TEST_F(Store, KeyChecksAndSensitiveAuditRows) {
  EXPECT_EQ(run_sync(service_->create_config_record(request("plugin rtmp"), "a", "b")).error().to_string(),
            "validation failed: config key may contain only letters, digits, dots, underscores and hyphens");
  EXPECT_EQ(run_sync(service_->create_config_record(request(std::string(129, 'k')), "a", "b")).error().to_string(),
            "validation failed: config key must not exceed 128 characters");
  EXPECT_EQ(run_sync(service_->create_config_record(request("system.log.level"), "a", "b")).error().to_string(),
            "config key already exists: system.log.level");
  auto r = request("api.token", "very-secret-value");
  r.is_encrypted = true;
  auto v = run_sync(service_->create_config_record(r, "a", "b"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->display_value, "****");
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_value LIKE '%very-secret%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM config_audit_logs WHERE new_value LIKE '%very-secret%'"), 0);
}

TEST_F(Store, SearchEscapesWildcardsAndPages) {
  ASSERT_TRUE(run_sync(service_->create_config_record(request("a_b"), "a", "b")));
  ASSERT_TRUE(run_sync(service_->create_config_record(request("axb"), "a", "b")));
  ConfigSearchQuery q;
  q.keyword = "a_b";
  auto r = run_sync(repo_->search(q));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].config_key, "a_b");
  ConfigSearchQuery all;
  all.page_size = 0;
  auto p = run_sync(repo_->search(all));
  EXPECT_EQ(p->page_size, 1u);
  EXPECT_EQ(p->total_pages, 12u);
}

TEST_F(Store, RefreshLoadsEveryEnabledItemAndOpensSecrets) {
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(run_sync(service_->create_config_record(request("k" + std::to_string(i)), "a", "b")));
  auto enc = service_->encryptor();
  auto secret = request("s.secret", "hidden");
  secret.is_encrypted = true;
  ASSERT_TRUE(run_sync(service_->create_config_record(secret, "a", "b")));
  HotReloadManager hot(repo_, enc);
  ASSERT_TRUE(run_sync(hot.start(std::chrono::seconds(5))));
  EXPECT_TRUE(hot.is_running());
  EXPECT_EQ(hot.snapshot()->values.size(), 141u);  // 130 + 1 + the ten example rows
  EXPECT_TRUE(hot.get_value("k129"));
  EXPECT_EQ(hot.get_value("s.secret")->text, "hidden");
  EXPECT_EQ(hot.snapshot()->version, 1u);
  EXPECT_EQ(run_sync(hot.start(std::chrono::seconds(5))).error().to_string(), "hot reload manager is already running");
}

TEST_F(Store, FailedFirstRefreshLeavesTheManagerStopped) {
  ASSERT_TRUE(pool_->run_blocking([](db::Connection& c) { return c.execute("DROP TABLE config_versions"); }));
  ASSERT_TRUE(pool_->run_blocking([](db::Connection& c) { return c.execute("DROP TABLE config_items"); }));
  HotReloadManager hot(repo_, test_key());
  EXPECT_FALSE(run_sync(hot.start(std::chrono::seconds(5))));
  EXPECT_FALSE(hot.is_running());
}

}  // namespace
}  // namespace ostrivel::config_store

#include "config_store/templates.hpp"

namespace ostrivel::config_store {
namespace {

TEST(Templates, FourBuiltInTemplates) {
  auto t = builtin_config_templates();
  ASSERT_EQ(t.size(), 4u);
  for (const char* id : {"db_pool", "cache", "logging", "feature_flag"}) EXPECT_TRUE(t.count(id)) << id;
  const auto& name = t.at("feature_flag").fields.at(0);
  EXPECT_FALSE(name.default_value);
  EXPECT_EQ(name.validation->pattern.value(), "^[a-zA-Z0-9_-]+$");
}

}  // namespace
}  // namespace ostrivel::config_store

#include "config/env.hpp"
#include "config_store/provenance.hpp"

namespace ostrivel::config_store {
namespace {

TEST(Provenance, LaterLayersWinAndSecretsStayMasked) {
  auto env = std::make_shared<config::MapEnv>(
      std::initializer_list<std::pair<std::string, std::string>>{
          {"VX9_RTMP_ENABLE", "false"}, {"VX9_RTMPX_ENABLE", "1"}, {"VX9_RTMP_SESSION_TIMEOUT_SECS", "long"}});
  auto manager = std::make_shared<config::ConfigManager>(env);
  manager->set_file_section("rtmp", yaml::parse("enable: true\ntcp:\n  listen_addr: ':1935'\npublish:\n  key: filekey\n").value());
  config::UnifiedConfig unified(manager);
  unified.put_runtime_config("rtmp", yaml::parse("tcp:\n  listen_addr: ':2000'\n").value());
  auto info = resolve_config_source(unified, "RTMP", {}, "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fields.at("tcp.listen_addr").source, ConfigSource::RuntimeModify);
  EXPECT_EQ(info->fields.at("tcp.listen_addr").value, ":2000");
  EXPECT_EQ(info->fields.at("enable").source, ConfigSource::Environment);
  EXPECT_EQ(info->fields.at("enable").value, false);
  EXPECT_EQ(info->fields.at("publish.key").value, "****");
  EXPECT_EQ(info->fields.at("log_level").source, ConfigSource::GlobalInherit);
  EXPECT_EQ(info->to_json().dump().find("filekey"), std::string::npos);
  // A variable whose field path the start does not resolve is read by nothing: no source.
  EXPECT_EQ(info->to_json().dump().find("VX9_RTMP_SESSION_TIMEOUT_SECS"), std::string::npos) << info->to_json().dump();
}

// An environment variable's field path is cased the way the environment loader cases it (full
// Unicode), so an override of a field the file names shows as that one field, not beside it.
TEST(Provenance, EnvironmentPathsTakeUnicodeCase) {
  struct Case {
    const char* plugin;
    const char* section;
    const char* variable;
    const char* path;    // where the variable shows
    const char* beside;  // a path that must not appear
  };
  const Case cases[] = {
      {"rtmp", "été: 1\n", "VX9_RTMP_ÉTÉ", "été", "ÉtÉ"},
      {"rtmp", "straße_maß: 1\n", "VX9_RTMP_STRAẞE_MAẞ", "straße_maß", "straẞe_maẞ"},
      {"rtmp", "chunk_size: 1\n", "VX9_RTMP_CHUNK_SIZE", "chunk_size", "CHUNK_SIZE"},
      {"émission", "enable: true\n", "VX9_ÉMISSION_ENABLE", "enable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    auto env = std::make_shared<config::MapEnv>(
        std::initializer_list<std::pair<std::string, std::string>>{{c.variable, "7"}, {"VX9_éMISSION_TEXT", "x"}});
    auto manager = std::make_shared<config::ConfigManager>(env);
    manager->set_file_section(c.plugin, yaml::parse(c.section).value());
    config::UnifiedConfig unified(manager);
    auto info = resolve_config_source(unified, c.plugin, {}, "");
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->fields.count(c.path));
    EXPECT_EQ(info->fields.at(c.path).source, ConfigSource::Environment);
    EXPECT_EQ(info->fields.at(c.path).value, 7);
    EXPECT_EQ(info->fields.at(c.path).source_detail, std::optional<std::string>(c.variable));
    if (*c.beside) {
      EXPECT_FALSE(info->fields.count(c.beside));
    }
    // The prefix is the plugin name upper-cased in full: a lower-case letter in it is another plugin's.
    EXPECT_FALSE(info->fields.count("text"));
  }
}

TEST(Provenance, AFileKeyGivenByItsAliasIsCreditedToTheField) {
  struct Case {
    const char* section;
    ConfigSource listen_addr;
  };
  const Case cases[] = {
      {"tcp:\n  listenaddr: ':7000'\n", ConfigSource::File},
      {"tcp:\n  listen_addr: ':7000'\n", ConfigSource::File},
      {"tcp:\n  ListenAddr: ':7000'\n", ConfigSource::GlobalInherit},  // the match keeps letter case
  };
  for (const auto& c : cases) {
    auto manager = std::make_shared<config::ConfigManager>(std::make_shared<config::MapEnv>());
    manager->set_file_section("rtmp", yaml::parse(c.section).value());
    config::UnifiedConfig unified(manager);
    StructDefaultLookup defaults = [](const std::string&) {
      return std::optional<yaml::Value>(yaml::parse("tcp:\n  listen_addr: ''\n  no_delay: true\n").value());
    };
    auto info = resolve_config_source(unified, "rtmp", defaults, "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fields.at("tcp.listen_addr").source, c.listen_addr) << c.section;
    // A default that parsing filled in is not claimed by the file.
    EXPECT_EQ(info->fields.at("tcp.no_delay").source, ConfigSource::GlobalInherit) << c.section;
    EXPECT_FALSE(info->fields.count("tcp.listenaddr")) << c.section;
  }
}

}  // namespace
}  // namespace ostrivel::config_store

#include "config_store/update.hpp"

namespace ostrivel::config_store {
namespace {

class Road : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    store_ = std::make_shared<ConfigStoreServices>();
    store_->repository = repo_;
    store_->encryptor = service_->encryptor();
    store_->items = service_;
    store_->hot_reload = std::make_shared<HotReloadManager>(repo_, store_->encryptor);
    road_.unified = std::make_shared<config::UnifiedConfig>(std::make_shared<config::ConfigManager>());
    road_.unified->attach_store(store_->hot_reload);
    road_.store = store_;
    road_.applier = [this](config::ConfigChangeEvent ev) -> boost::asio::awaitable<std::optional<ChangeReport>> {
      events_.push_back(ev);
      co_return ChangeReport{};
    };
    // A reader like a plugin's: chunk_size must be a whole number, and it is the one field applied live.
    auto readers = std::make_shared<PluginConfigReaders>();
    (*readers)["rtmp"] = {[](const nlohmann::json& j) -> Result<void, std::string> {
                            if (j.contains("chunk_size") && !j["chunk_size"].is_number_unsigned())
                              return Err(std::string("invalid type for `chunk_size`"));
                            return Result<void, std::string>{};
                          },
                          {"chunk_size"}};
    road_.readers = readers;
  }
  Result<UpdateResult, UpdateError> save(const std::string& plugin, nlohmann::json cfg) {
    return run_sync(apply_config_update(road_, plugin, std::move(cfg), true, "127.0.0.1"));
  }
  std::shared_ptr<ConfigStoreServices> store_;
  ConfigRoad road_;
  std::vector<config::ConfigChangeEvent> events_;
};

TEST_F(Road, SavesAreStoredAppliedAndAnnouncedWithSecretsMasked) {
  auto r = save("rtmp", {{"chunk_size", 1000}, {"publish", {{"key", "k-secret"}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->persisted);
  EXPECT_EQ(r->applied, (std::vector<std::string>{"chunk_size"}));
  EXPECT_EQ(r->requires_restart, (std::vector<std::string>{"publish"}));
  auto effective = road_.unified->get_plugin_config("rtmp");
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->find("publish")->find("key")->as_string(), "k-secret");  // opened for the plugin
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].origin, 1);
  EXPECT_EQ(events_[0].new_value.find("k-secret"), std::string::npos);
  // The mask sent back keeps the secret.
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 2000}, {"publish", {{"key", "****"}}}}));
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("publish")->find("key")->as_string(), "k-secret");
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_value LIKE '%k-secret%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM config_versions WHERE config_value LIKE '%k-secret%'"), 0);
}

// Saves at once take turns: none fails on another's version, or on the item another has just
// created, and each is a version of the item.
TEST_F(Road, SavesAtOnceTakeTurns) {
  boost::asio::io_context io;
  std::vector<std::string> failed;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    auto one = [this, i, &failed, &done]() -> boost::asio::awaitable<void> {
      auto op = apply_config_update(road_, "rtmp", {{"chunk_size", 1000 + i}}, true, "127.0.0.1");
      auto r = co_await std::move(op);
      if (!r) failed.push_back(r.error().message);
      ++done;
    };
    boost::asio::co_spawn(io, one, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(failed.empty()) << failed.front();
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'"), 8);
}

TEST_F(Road, AnItemImportedAsJsonStillTakesSaves) {
  auto req = request("plugin.flv", "{\"enable\":true}");
  req.value_type = ValueType::Json;
  ASSERT_TRUE(run_sync(service_->create_config_record(req, "system", "127.0.0.1")));
  ASSERT_TRUE(save("flv", {{"enable", false}}));
  auto item = run_sync(service_->get_item("plugin.flv"));
  EXPECT_EQ(item.value()->version, 2);
  EXPECT_EQ(item.value()->config_value.to_text(), "{\"enable\":false}");
}

TEST_F(Road, AFailedStoreWriteIsReportedAndAnnouncesNothing) {
  ASSERT_TRUE(pool_->run_blocking([](db::Connection& c) { return c.execute("DROP TABLE config_audit_logs"); }));
  auto r = save("rtmp", {{"chunk_size", 1000}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(road_.unified->runtime_config("rtmp"));
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'"), 0);
}

TEST_F(Road, ReloadNamesWhatWasReloadedAndFailsWithoutADatabase) {
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 1000}}));
  events_.clear();
  auto all = run_sync(reload_from_database(road_, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value(), (std::vector<std::string>{"rtmp"}));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(run_sync(reload_from_database(road_, std::string("flv"))));
  ConfigRoad memory_only = road_;
  memory_only.store = nullptr;
  EXPECT_FALSE(run_sync(reload_from_database(memory_only, std::nullopt)));
  auto mem = run_sync(apply_config_update(memory_only, "rtmp", {{"chunk_size", 5}}, true, "127.0.0.1"));
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->persisted);
}

TEST_F(Road, ARefusedChangeStoresNothingAndNamesTheField) {
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 1000}}));
  const auto versions = count("SELECT count(*) FROM config_versions");
  events_.clear();
  auto r = save("rtmp", {{"chunk_size", "abc"}, {"enable", false}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().invalid);
  EXPECT_EQ(r.error().message, "invalid type for `chunk_size`");
  EXPECT_EQ(count("SELECT count(*) FROM config_versions"), versions);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("chunk_size")->as_uint(), 1000u);
  EXPECT_FALSE(save("", {{"enable", true}}));
}

// One field is stored under one key: a second key of a field in force replaces it there, and two
// keys of one field in one save are refused by both names, storing nothing.
// The listeners are judged with the change laid over what the next start reads: the saved value
// and the one before it are handed over, a refusal is the caller's 400 and nothing is stored;
// Validate answers the same.
TEST_F(Road, AListenerTheNextStartCouldNotOpenIsRefusedAndNothingIsStored) {
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 1000}}));
  std::vector<std::pair<std::string, std::string>> judged;
  road_.listener_check = [&judged](const std::string& plugin, const yaml::Value& next,
                                   const std::optional<yaml::Value>& before) -> std::optional<std::string> {
    const yaml::Value* was = before ? before->find("chunk_size") : nullptr;
    judged.emplace_back(plugin, yaml::emit(*next.find("chunk_size")) + "/" + (was ? yaml::emit(*was) : "none"));
    if (next.find("tcp")) return std::string("Failed to bind RTMP server to 127.0.0.1:1: Address already in use");
    return std::nullopt;
  };
  const int versions = count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'");
  auto r = save("rtmp", {{"chunk_size", 3000}, {"tcp", {{"listen_addr", "127.0.0.1:1"}}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().invalid);
  EXPECT_EQ(r.error().message, "Failed to bind RTMP server to 127.0.0.1:1: Address already in use");
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'"), versions);
  auto v = check_config_update(road_, "rtmp", {{"chunk_size", 3000}, {"tcp", {{"listen_addr", "127.0.0.1:1"}}}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, r.error().message);
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 4000}}));
  ASSERT_EQ(judged.size(), 3u);
  for (const auto& j : judged) EXPECT_EQ(j.first, "rtmp");
  // Judged against what is stored: the saves refused stored nothing.
  EXPECT_EQ(judged[0].second.rfind("3000", 0), 0u) << judged[0].second;
  EXPECT_NE(judged[0].second.find("/1000"), std::string::npos) << judged[0].second;
  EXPECT_NE(judged[2].second.find("/1000"), std::string::npos) << judged[2].second;
  EXPECT_EQ(judged[2].second.rfind("4000", 0), 0u);
}

// Reset is judged as a save is: the file's value it brings back is handed over with the stored
// one, and a refusal keeps the item as it was.
TEST_F(Road, AResetTheNextStartCouldNotOpenIsRefusedAndKeepsTheItem) {
  road_.unified->config_manager()->set_file_section("rtmp", yaml::parse("chunk_size: 2000\n").value());
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 3000}}));
  std::vector<std::string> judged;
  std::optional<std::string> answer = std::string("`rtmp.tcp.listen_addr` and `rtsp.tcp.listen_addr` take one address");
  road_.listener_check = [&](const std::string& plugin, const yaml::Value& next,
                             const std::optional<yaml::Value>& before) -> std::optional<std::string> {
    const yaml::Value* was = before ? before->find("chunk_size") : nullptr;
    judged.push_back(plugin + ":" + yaml::emit(*next.find("chunk_size")) + "/" + (was ? yaml::emit(*was) : "none"));
    return answer;
  };
  const int version = count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'");
  auto refused = run_sync(reset_config(road_, "rtmp", "127.0.0.1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().invalid);
  EXPECT_NE(refused.error().message.find("`rtsp.tcp.listen_addr`"), std::string::npos) << refused.error().message;
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'"), version);
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("chunk_size")->as_uint(), 3000u);
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].rfind("rtmp:2000", 0), 0u) << judged[0];
  EXPECT_NE(judged[0].find("/3000"), std::string::npos) << judged[0];
  answer.reset();
  // What the next start survives but will not do of the reset is told in its result.
  road_.listener_warnings = [](const std::string& plugin, const yaml::Value& next,
                               const std::optional<yaml::Value>&) -> std::vector<std::string> {
    return {plugin + " goes back to " + yaml::emit(*next.find("chunk_size"))};
  };
  auto reset = run_sync(reset_config(road_, "rtmp", "127.0.0.1"));
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->warnings.size(), 1u);
  EXPECT_EQ(reset->warnings[0].rfind("rtmp goes back to 2000", 0), 0u) << reset->warnings[0];
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("chunk_size")->as_uint(), 2000u);
}

TEST_F(Road, OneFieldIsStoredUnderOneKey) {
  auto& rtmp = (*std::const_pointer_cast<PluginConfigReaders>(road_.readers))["rtmp"];
  rtmp.keys = {{"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}}};
  road_.shared_keys = {{"subscribe.iframe_only", {"iframe_only", "IFrameOnly", "iframeonly"}}};
  road_.unified->set_key_tables({{"rtmp",
                                  {{"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}},
                                   {"subscribe.iframe_only", {"iframe_only", "IFrameOnly", "iframeonly"}}}}});
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 8192}, {"subscribe", {{"iframe_only", false}}}}));
  auto second = save("rtmp", {{"chunksize", 8196}, {"subscribe", {{"IFrameOnly", true}}}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->config_value.to_text(),
            "subscribe:\n  IFrameOnly: true\nchunksize: 8196\n");
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("chunksize")->as_uint(), 8196u);
  struct Case {
    nlohmann::json change;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {{{"chunk_size", 1}, {"ChunkSize", 2}}, "duplicate field `chunk_size`: `ChunkSize` and `chunk_size` name one field"},
      {{{"subscribe", {{"iframeonly", true}, {"IFrameOnly", false}}}},
       "duplicate field `iframe_only`: `IFrameOnly` and `iframeonly` name one field"},
  };
  for (const auto& c : cases) {
    auto r = save("rtmp", c.change);
    ASSERT_FALSE(r) << c.change.dump();
    EXPECT_TRUE(r.error().invalid);
    EXPECT_EQ(r.error().message, c.refusal);
  }
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->version, 2);
}

// A configuration that is no mapping of fields (a list, a text), and a mapping of one key written
// like a YAML tag, are stored as given: the list replaces what was stored, the "!x" key stays an
// ordinary key of a mapping, in memory and in the store.
TEST_F(Road, AConfigurationThatIsNoMappingOfFieldsIsStoredAsGiven) {
  struct Case {
    nlohmann::json config;
    const char* stored;
  };
  const std::vector<Case> cases{
      {nlohmann::json::array({1, 2}), "- 1\n- 2\n"},
      {"text", "text\n"},
      {{{"!x", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    events_.clear();
    auto r = save("flv", c.config);
    ASSERT_TRUE(r) << c.config.dump() << ": " << r.error().message;
    EXPECT_TRUE(r->applied.empty());
    EXPECT_EQ(events_.size(), 1u);
    auto text = run_sync(service_->get_item("plugin.flv")).value()->config_value.to_text();
    if (c.stored) {
      EXPECT_EQ(text, c.stored);
    }
    auto in_force = road_.unified->get_plugin_config("flv");
    ASSERT_TRUE(in_force);
    EXPECT_EQ(yaml::to_json(*in_force).value(), c.config);
  }
}

// A plugin with no configuration in force until it runs, whose reader needs every member of a
// section: one changed member is judged with the others at their registered defaults, what is
// stored is what was sent, and the plugin reads it over the defaults.
TEST_F(Road, OneChangedFieldOfAPluginWithNothingInForceIsJudgedOverItsDefaults) {
  (*std::const_pointer_cast<PluginConfigReaders>(road_.readers))["cluster"] = {
      [](const nlohmann::json& j) -> Result<void, std::string> {
        if (!j.contains("allocation")) return Result<void, std::string>{};
        for (const char* k : {"ticket_ttl", "candidate_limit"})
          if (!j["allocation"].contains(k)) return Err(fmt::format("missing field `{}`", k));
        if (!j["allocation"]["ticket_ttl"].is_number_unsigned()) return Err(std::string("invalid type for `ticket_ttl`"));
        return Result<void, std::string>{};
      },
      {}};
  auto sent = nlohmann::json{{"allocation", {{"ticket_ttl", 31}}}};
  EXPECT_EQ(save("cluster", sent).error().message, "missing field `candidate_limit`");  // nothing registered
  road_.unified->set_registered_defaults(
      {{"cluster", yaml::parse("allocation: {ticket_ttl: 30, candidate_limit: 3}\n").value()}});
  auto r = save("cluster", sent);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(run_sync(service_->get_item("plugin.cluster")).value()->config_value.to_text(), "allocation:\n  ticket_ttl: 31\n");
  EXPECT_EQ(*road_.unified->get_plugin_config("cluster"),
            yaml::parse("allocation: {ticket_ttl: 31, candidate_limit: 3}\n").value());
  // A fault of the change itself is still refused, and nothing more is stored.
  EXPECT_EQ(save("cluster", {{"allocation", {{"ticket_ttl", "x"}}}}).error().message, "invalid type for `ticket_ttl`");
  EXPECT_EQ(run_sync(service_->get_item("plugin.cluster")).value()->version, 1);
}

TEST_F(Road, OnlyChangedFieldsAreStoredUnderTheLowerCaseNameOverTheFile) {
  auto& manager = *road_.unified->config_manager();
  manager.set_file_section("rtmp", yaml::parse("enable: true\nchunk_size: 4096\ntcp: {listen_addr: ':7001'}\n").value());
  // The whole configuration sent back with one change stores that change only.
  auto r = save("RTMP", {{"enable", false}, {"chunk_size", 4096}, {"tcp", {{"listen_addr", ":7001"}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->applied.empty());
  EXPECT_EQ(r->requires_restart, (std::vector<std::string>{"enable"}));
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='plugin.RTMP'"), 0);
  auto item = run_sync(service_->get_item("plugin.rtmp"));
  EXPECT_EQ(item.value()->config_value.to_text(), "enable: false\n");
  // A later edit of the file's other fields still applies; the stored field keeps winning.
  manager.set_file_section("rtmp", yaml::parse("enable: true\nchunk_size: 4096\ntcp: {listen_addr: ':7002'}\n").value());
  auto eff = road_.unified->get_plugin_config("rtmp");
  EXPECT_EQ(eff->find("tcp")->find("listen_addr")->as_string(), ":7002");
  EXPECT_FALSE(eff->find("enable")->as_bool());
  // A second change keeps the first; nothing changed stores nothing.
  ASSERT_TRUE(save("rtmp", {{"chunk_size", 512}}));
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->config_value.to_text(), "enable: false\nchunk_size: 512\n");
  auto same = save("rtmp", {{"chunk_size", 512}});
  ASSERT_TRUE(same);
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->version, 2);
  // Reset drops the stored changes: the file applies again, and the history keeps a version.
  auto reset = run_sync(reset_config(road_, "Rtmp", "127.0.0.1"));
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(reset->applied, (std::vector<std::string>{"chunk_size"}));
  EXPECT_EQ(reset->requires_restart, (std::vector<std::string>{"enable"}));
  EXPECT_TRUE(road_.unified->get_plugin_config("rtmp")->find("enable")->as_bool());
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("tcp")->find("listen_addr")->as_string(), ":7002");
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->version, 3);
}

// A persistent request of the configuration API stores the fields it names as sent, also one
// equal to what is in force; the centre's save of the same stores nothing.
TEST_F(Road, APersistentRequestStoresItsFieldsAsSent) {
  road_.unified->config_manager()->set_file_section("rtmp", yaml::parse("chunk_size: 8192\n").value());
  auto centre = save("rtmp", {{"chunk_size", 8192}});
  ASSERT_TRUE(centre) << centre.error().message;
  EXPECT_EQ(centre->message, std::optional<std::string>("Nothing changed"));
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'"), 0);
  auto api = run_sync(apply_config_update(road_, "rtmp", {{"chunk_size", 8192}}, true, "127.0.0.1", StoreWhat::AsSent));
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_TRUE(api->persisted);
  EXPECT_EQ(run_sync(service_->get_item("plugin.rtmp")).value()->config_value.to_text(), "chunk_size: 8192\n");
  // The same request again sends back what is stored: nothing changes, no new version.
  const int version = count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'");
  auto again = run_sync(apply_config_update(road_, "rtmp", {{"chunk_size", 8192}}, true, "127.0.0.1", StoreWhat::AsSent));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->message, std::optional<std::string>("Nothing changed"));
  EXPECT_EQ(count("SELECT version FROM config_items WHERE config_key='plugin.rtmp'"), version);
  // Once the file's line is gone the stored value stays in force.
  road_.unified->config_manager()->set_file_section("rtmp", yaml::parse("enable: true\n").value());
  EXPECT_EQ(road_.unified->get_plugin_config("rtmp")->find("chunk_size")->as_uint(), 8192u);
  // Without a store nothing is stored, and the unchanged request changes nothing.
  ConfigRoad memory_only = road_;
  memory_only.store = nullptr;
  auto mem = run_sync(apply_config_update(memory_only, "rtmp", {{"chunk_size", 8192}}, true, "127.0.0.1", StoreWhat::AsSent));
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->persisted);
}

// A field in force under another of its keys is the field sent under its own name: unchanged.
TEST_F(Road, AFieldInForceUnderItsAliasIsUnchangedUnderItsOwnName) {
  (*std::const_pointer_cast<PluginConfigReaders>(road_.readers))["rtmp"].keys = {
      {"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}}};
  road_.shared_keys = {{"subscribe.iframe_only", {"iframe_only", "IFrameOnly", "iframeonly"}}};
  road_.unified->config_manager()->set_file_section("rtmp",
                                                    yaml::parse("ChunkSize: 2048\nsubscribe: {IFrameOnly: true}\n").value());
  auto r = save("rtmp", {{"chunk_size", 2048}, {"subscribe", {{"iframe_only", true}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->message, std::optional<std::string>("Nothing changed"));
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'"), 0);
  EXPECT_TRUE(events_.empty());
}

// The global section and a name no item key can hold are the client's mistakes: refused before
// anything is stored.
TEST_F(Road, TheGlobalSectionAndNamesTheStoreCannotHoldAreRefused) {
  const std::string names[] = {"global", "Global", "a b", "%d0%b6", std::string("a\0b", 3), "a\nb", "..%2F",
                               "../x", std::string(122, 'a')};
  for (const auto& name : names) {
    for (auto what : {StoreWhat::Changes, StoreWhat::AsSent}) {
      auto r = run_sync(apply_config_update(road_, name, {{"log_level", "debug"}}, true, "127.0.0.1", what));
      ASSERT_FALSE(r) << name;
      EXPECT_TRUE(r.error().invalid) << name;
    }
    EXPECT_FALSE(check_config_update(road_, name, {{"log_level", "debug"}})) << name;
  }
  EXPECT_EQ(run_sync(apply_config_update(road_, "global", {{"log_level", "debug"}}, true, "127.0.0.1")).error().message,
            "the global section is read from the configuration file at start-up; change it there");
  EXPECT_EQ(count("SELECT count(*) FROM config_items WHERE config_key LIKE 'plugin.%'"), 0);
  EXPECT_TRUE(events_.empty());
  ASSERT_TRUE(save(std::string(121, 'a'), {{"x", 1}}));  // the longest name an item key holds
  ASSERT_TRUE(save("\xd0\xb6", {{"x", 1}}));           // a letter of any script is one
}

// A save to the store is judged by what the next start reads: the stored item over the file,
// not a change made in memory alone, which the start does not see.
TEST_F(Road, AStoredSaveIsJudgedByWhatTheNextStartReads) {
  // The reader refuses a wrong type; the start refuses a passphrase of a wrong length.
  auto start = [](const nlohmann::json& j) -> std::optional<std::string> {
    if (j.contains("passphrase") && j["passphrase"].is_string() && !j["passphrase"].get<std::string>().empty() &&
        j["passphrase"].get<std::string>().size() < 10)
      return std::string("the passphrase must be 10 to 79 bytes long");
    return std::nullopt;
  };
  (*std::const_pointer_cast<PluginConfigReaders>(road_.readers))["srt"] = {
      [start](const nlohmann::json& j) -> Result<void, std::string> {
        if (j.contains("latency_ms") && !j["latency_ms"].is_number()) return Err(std::string("invalid type for `latency_ms`"));
        if (auto why = start(j)) return Err(std::move(*why));
        return Result<void, std::string>{};
      },
      {},
      {},
      start};
  road_.unified->config_manager()->set_file_section("srt", yaml::parse("passphrase: abc\n").value());
  // The file's fault is the file's: a change of another field that does not mend it is taken,
  // and one that clears the passphrase stores it cleared.
  ASSERT_TRUE(save("srt", {{"latency_ms", 200}}));
  ASSERT_TRUE(save("srt", {{"passphrase", ""}}));
  EXPECT_EQ(run_sync(service_->get_item("plugin.srt")).value()->version, 2);
  // A stored passphrase the start would refuse is refused in the start's words, also where the
  // schema's bounds refuse it too; a value the bounds refuse and the start does not (a type the
  // reader refuses, a bound of the schema alone) has the bounds' words, which name the field.
  road_.schema_check = [](const std::string&, const nlohmann::json& j) -> Result<void, std::string> {
    if (j.contains("passphrase") && j["passphrase"].is_string() && j["passphrase"].get<std::string>().size() == 3)
      return Err(std::string("`passphrase`: 3 characters is below the minimum length 10"));
    if (j.contains("latency_ms") && j["latency_ms"] == 0) return Err(std::string("`latency_ms`: 0 is below the minimum 1"));
    if (j.contains("latency_ms") && j["latency_ms"].is_array()) return Err(std::string("`latency_ms`: expected an integer"));
    return Result<void, std::string>{};
  };
  auto r = save("srt", {{"passphrase", "xyz"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the passphrase must be 10 to 79 bytes long");
  EXPECT_FALSE(check_config_update(road_, "srt", {{"passphrase", "xyz"}}));
  auto bounds = save("srt", {{"latency_ms", 0}});
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().message, "`latency_ms`: 0 is below the minimum 1");
  auto typed = save("srt", {{"latency_ms", nlohmann::json::array({1})}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "`latency_ms`: expected an integer");
  road_.schema_check = nullptr;
  // A passphrase held in memory only is gone at the next start: clearing the stored one's
  // mending is judged by the file's, which the start reads.
  road_.unified->put_runtime_config("srt", yaml::parse("passphrase: '0123456789'\n").value());
  auto kept = save("srt", {{"latency_ms", 300}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(run_sync(service_->get_item("plugin.srt")).value()->config_value.to_text(),
            "latency_ms: 300\npassphrase: ''\n");
}

}  // namespace
}  // namespace ostrivel::config_store

namespace ostrivel::config_store {
namespace {

TEST_F(Store, AuditPagesAndNodeStatusUpserts) {
  for (int i = 0; i < 45; ++i) {
    ConfigAuditLog a;
    a.config_key = "k";
    a.operation = AuditOperation::Update;
    a.operator_name = "admin";
    a.operation_time = db::utc_now();
    a.client_ip = "127.0.0.1";
    a.request_id = new_request_id();
    ASSERT_TRUE(run_sync(repo_->save_audit_log(a)));
  }
  AuditLogQuery q;
  q.page_size = 20;
  q.page = 3;
  auto page = run_sync(repo_->query_audit_logs(q));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 45);
  EXPECT_EQ(page->total_pages, 3u);
  EXPECT_EQ(page->items.size(), 5u);
  EXPECT_EQ(page->items.front().request_id.size(), 36u);
  ConfigNodeStatus n;
  n.config_id = 1;
  n.node_id = "node-a";
  n.version = 1;
  n.updated_at = db::utc_now();
  ASSERT_TRUE(run_sync(repo_->upsert_node_status(n)));
  n.version = 2;
  n.status = NodeApplyStatus::Applied;
  ASSERT_TRUE(run_sync(repo_->upsert_node_status(n)));
  auto rows = run_sync(repo_->get_node_status(1));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().version, 2);
  EXPECT_EQ(rows->front().status, NodeApplyStatus::Applied);
}

// A map of user-named entries that a save states is taken whole: a rule the save no longer holds
// leaves the store and the configuration in force, a rule of the file too, while the fields the
// save does not state still come from the file.
TEST_F(Road, ASavedMapOfRulesIsTakenWhole) {
  road_.unified->set_whole_maps({{"transcode", {{"onpub"}}}});
  road_.unified->config_manager()->set_file_section(
      "transcode", yaml::parse("ffmpeg_path: /opt/ffmpeg\nonpub:\n  '^file$': {outputs: []}\n").value());
  const nlohmann::json rule = {{"outputs", nlohmann::json::array({{{"target", "rtmp://h/x"}}})}};
  auto rules_now = [this] {
    std::vector<std::string> keys;
    auto onpub = yaml::to_json(*road_.unified->get_plugin_config("transcode")).value()["onpub"];
    for (const auto& [k, v] : onpub.items()) keys.push_back(k);
    return keys;
  };
  struct Step {
    nlohmann::json onpub;
    std::vector<std::string> rules;
  } steps[] = {
      {{{"^a.b$", rule}, {"^c/(.+)$", rule}}, {"^a.b$", "^c/(.+)$"}},
      {{{"^c/(.+)$", rule}}, {"^c/(.+)$"}},
      {nlohmann::json::object(), {}},
  };
  for (const auto& step : steps) {
    auto r = save("transcode", {{"onpub", step.onpub}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(rules_now(), step.rules) << step.onpub.dump();
    auto stored = road_.unified->load_plugin_config_from_store("transcode");
    ASSERT_TRUE(stored);
    EXPECT_EQ(yaml::to_json(*stored).value()["onpub"], step.onpub);
  }
  EXPECT_EQ(road_.unified->get_plugin_config("transcode")->find("ffmpeg_path")->as_string(), "/opt/ffmpeg");
  // A save that does not state the map keeps it.
  ASSERT_TRUE(save("transcode", {{"onpub", {{"^d$", rule}}}}));
  ASSERT_TRUE(save("transcode", {{"ffmpeg_path", "/usr/bin/ffmpeg"}}));
  EXPECT_EQ(rules_now(), (std::vector<std::string>{"^d$"}));
}

TEST_F(Road, ImportCopiesNewFileSectionsAsYamlWithSecretsSealed) {
  road_.unified->config_manager()->set_file_section(
      "srt", yaml::parse("enable: true\npassphrase: 0123456789abc\n").value());
  EXPECT_EQ(run_sync(import_config_into_db(road_)), 1);
  EXPECT_EQ(run_sync(import_config_into_db(road_)), 0);  // the item exists now
  auto item = run_sync(service_->get_item("plugin.srt")).value();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value_type, ValueType::Yaml);
  EXPECT_EQ(item->config_value.text.find("0123456789abc"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM config_audit_logs WHERE new_value LIKE '%0123456789abc%'"), 0);
}

}  // namespace
}  // namespace ostrivel::config_store
