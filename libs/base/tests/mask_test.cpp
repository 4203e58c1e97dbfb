#include "base/mask.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "base/testing/secret_urls.hpp"

namespace {

using ostrivel::base::testing::kPlainUrls;
using ostrivel::base::testing::kSecretUrls;

TEST(MaskUrlPassword, OnlyTheUserinfoPasswordIsHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://cam:secret@10.0.0.5:554/ch1", "rtsp://cam:****@10.0.0.5:554/ch1"},
      {"rtmp://u:p@ss:w@host/live/x", "rtmp://u:****@host/live/x"},
      {"rtsp://cam@10.0.0.5/ch1", "rtsp://cam@10.0.0.5/ch1"},
      {"rtsp://10.0.0.5/ch1?user=a@b", "rtsp://10.0.0.5/ch1?user=a@b"},
      {"http://h/p:q@r", "http://h/p:q@r"},
      {"srt://:pw@127.0.0.1:9000", "srt://:****@127.0.0.1:9000"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::base::mask_url_password(c.in), c.out) << c.in;
}

TEST(MaskAddressPassword, AddressesWithoutAScheme) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"user:topsecret@127.0.0.1:1935", "user:****@127.0.0.1:1935"},
      {"u:p@ss@h:1/x", "u:****@h:1/x"},
      {"user:pw@[::1]:9000", "user:****@[::1]:9000"},
      {"user@h:1", "user@h:1"},
      {"localhost:6000", "localhost:6000"},
      {"h:1/a@b", "h:1/a@b"},
      {"rtmp://u:p@h/x", "rtmp://u:****@h/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::base::mask_address_password(c.in), c.out) << c.in;
}

// Every masker of the server is one of these functions: each gives the table's masked form, no
// secret survives, and what holds nothing to hide (or was masked already) comes out unchanged.
TEST(MaskUrlSecrets, TheTableOfSecretUrls) {
  using namespace ostrivel::base;
  for (const auto& f : kSecretUrls) {
    for (const std::string& got : {mask_url_secrets(f.url), mask_text_secrets(f.url), mask_value_secrets(f.url)}) {
      EXPECT_EQ(got, f.masked) << f.url;
      EXPECT_EQ(ostrivel::base::percent_decode(got).find(f.secret), std::string::npos) << got;
    }
    // The query alone, as a request's arguments are logged.
    const auto q = f.url.find('?');
    if (q != std::string_view::npos) {
      EXPECT_EQ(mask_query_arguments(f.url.substr(q + 1)), f.masked.substr(f.masked.find('?') + 1)) << f.url;
      EXPECT_EQ(mask_query_secrets(f.url), mask_query_secrets(f.masked)) << f.url;
    }
    // Masking what was masked changes nothing.
    EXPECT_EQ(mask_value_secrets(f.masked), f.masked);
  }
  for (std::string_view url : kPlainUrls) {
    EXPECT_EQ(mask_url_secrets(url), url);
    EXPECT_EQ(mask_text_secrets(url), url);
    EXPECT_EQ(mask_value_secrets(url), url);
  }
}

TEST(MaskQueryArguments, NamesOfSecretArguments) {
  using ostrivel::base::mask_query_arguments;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"secret=abc&expire=5&token=x", "secret=****&expire=5&token=****"},
      {"Password=p&user=u", "Password=****&user=u"},
      {"apikey=a&sslkey=/k&stream_key=s&keyframe=1&monkeys=2", "apikey=****&sslkey=****&stream_key=****&keyframe=1&monkeys=2"},
      {"pwd=a&pass=b&dbpass=c&x_sign=d&sig=e&sign_type=md5", "pwd=****&pass=****&dbpass=****&x_sign=****&sig=****&sign_type=md5"},
      {"auth=a&auth_code=b&x-auth-token=c&author=me", "auth=****&auth_code=****&x-auth-token=****&author=me"},
      {"X-Amz-Signature=a&hdnts=b&urlsignature=c&Signature=d&signed=e", "X-Amz-Signature=****&hdnts=****&urlsignature=****&Signature=****&signed=e"},
      {"a=1;token=x#sig=y&b=2", "a=1;token=****#sig=****&b=2"},
      // Session and login tickets; names that only contain them are not secrets.
      {"session=s&jwt=j&ticket=t&code=c", "session=****&jwt=****&ticket=****&code=****"},
      {"Session=s&JWT=j&Ticket=ST-1&CODE=c", "Session=****&JWT=****&Ticket=****&CODE=****"},
      {"codec=h264&country_code=cn&session_id=1&tickets=2&jwtx=3", "codec=h264&country_code=cn&session_id=1&tickets=2&jwtx=3"},
      {"a=1", "a=1"},
      {"flag&token", "flag&token"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_query_arguments(c.in), c.out) << c.in;
}

// Database addresses as the start-up log and the configuration views show them.
TEST(MaskUrlSecrets, DatabaseAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mysql://root:secret@localhost:3306/db", "mysql://root:****@localhost:3306/db"},
      {"postgres://u:p:q@h/db", "postgres://u:****@h/db"},
      {"mysql://h/db?user=u&password=pw&ssl=1", "mysql://h/db?user=u&password=****&ssl=1"},
      {"postgres://u:p@h/db?sslkey=/k&x=1", "postgres://u:****@h/db?sslkey=****&x=1"},
      {"sqlite:x.db?key=abc", "sqlite:x.db?key=****"},
      {"sqlite:vx9.db?mode=rwc", "sqlite:vx9.db?mode=rwc"},
      {"postgres://u@h/db", "postgres://u@h/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::base::mask_url_secrets(c.in), c.out) << c.in;
}

TEST(MaskTextSecrets, UrlsInsideFreeTextAreHiddenAndTheRestKept) {
  using ostrivel::base::mask_text_secrets;
  for (const auto& f : kSecretUrls) {
    const std::string url(f.url);
    const std::string masked(f.masked);
    const struct {
      std::string in, out;
    } texts[] = {
        {url, masked},
        // FFmpeg's own lines around the URL it opened.
        {"Input #0, flv, from '" + url + "':\n  Duration: N/A", "Input #0, flv, from '" + masked + "':\n  Duration: N/A"},
        {"[tcp @ 0x55d0] Connection to " + url + " failed: Connection refused\n" + url + ": Connection refused",
         "[tcp @ 0x55d0] Connection to " + masked + " failed: Connection refused\n" + masked + ": Connection refused"},
        {"cmd: ffmpeg -i \"" + url + "\" -f flv out", "cmd: ffmpeg -i \"" + masked + "\" -f flv out"},
        {"(" + url + ")", "(" + masked + ")"},
        {"[f=flv]" + url + "|[f=flv]" + url, "[f=flv]" + masked + "|[f=flv]" + masked},
    };
    for (const auto& t : texts) {
      const std::string got = mask_text_secrets(t.in);
      EXPECT_EQ(got, t.out) << t.in;
      EXPECT_EQ(got.find(f.secret), std::string::npos) << got;
    }
  }
  EXPECT_EQ(mask_text_secrets("Publishing live/a?token=abc&x=1 now"), "Publishing live/a?token=****&x=1 now");
  EXPECT_EQ(mask_text_secrets("frame=  25 fps=0.0 q=-1.0 size=N/A time=00:00:01.00"),
            "frame=  25 fps=0.0 q=-1.0 size=N/A time=00:00:01.00");
  EXPECT_EQ(mask_text_secrets("rtmp://u:p@h/a\r\nrtmp://h/b\n"), "rtmp://u:****@h/a\r\nrtmp://h/b\n");
  EXPECT_EQ(mask_text_secrets(""), "");
  EXPECT_EQ(mask_text_secrets("://"), "://");
  // The userinfo runs to the last "@" before the authority ends, whatever the words around it.
  EXPECT_EQ(mask_text_secrets("open \"rtmp://u:a b\"c@h/x\" and rtmp://h/y"), "open \"rtmp://u:****@h/x\" and rtmp://h/y");
  EXPECT_EQ(mask_text_secrets("rtmp://h/a then mail me:x@y"), "rtmp://h/a then mail me:x@y");
}

// Configuration values: one word is also an address without a scheme; every text of a JSON view
// is masked, its keys and other values are not.
TEST(MaskValueSecrets, ConfigurationValuesAndViews) {
  using ostrivel::base::mask_value_secrets;
  EXPECT_EQ(mask_value_secrets("user:topsecret@127.0.0.1:6000"), "user:****@127.0.0.1:6000");
  EXPECT_EQ(mask_value_secrets("user:pw@h:1/live?token=t"), "user:****@h:1/live?token=****");
  EXPECT_EQ(mask_value_secrets("localhost:6000"), "localhost:6000");
  EXPECT_EQ(mask_value_secrets("info"), "info");
  EXPECT_EQ(mask_value_secrets("a note: mail me@example.com"), "a note: mail me@example.com");
  EXPECT_EQ(mask_value_secrets(""), "");
  nlohmann::ordered_json view = {{"enable", true},
                                 {"rtmp://k:v@h/key", std::string(kSecretUrls[0].url)},
                                 {"outputs", {{{"target", std::string(kSecretUrls[2].url)}, {"n", 1}}}},
                                 {"serveraddr", "u:pw@h:1"}};
  ostrivel::base::mask_value_secrets_in(view);
  EXPECT_EQ(view.dump(), nlohmann::ordered_json({{"enable", true},
                                                 {"rtmp://k:v@h/key", std::string(kSecretUrls[0].masked)},
                                                 {"outputs", {{{"target", std::string(kSecretUrls[2].masked)}, {"n", 1}}}},
                                                 {"serveraddr", "u:****@h:1"}})
                             .dump());
}

}  // namespace
