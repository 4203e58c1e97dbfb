#include "sdk/util/mask.hpp"

#include <gtest/gtest.h>

namespace {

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
  for (const auto& c : cases) EXPECT_EQ(ostrivel::sdk::mask_url_password(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// One URL of each secret-carrying form, as FFmpeg and the pullers quote them in what they write.
struct SecretForm {
  const char* url;
  const char* masked;
  const char* secret;
};
const SecretForm kSecretForms[] = {
    {"rtmp://user:topsecret@127.0.0.1:1935/live/a", "rtmp://user:****@127.0.0.1:1935/live/a", "topsecret"},
    {"srt://127.0.0.1:9000?streamid=publish:live/a&passphrase=longpassphrase1", "srt://127.0.0.1:9000?streamid=publish:live/a&passphrase=***",
     "longpassphrase1"},
    {"rtmp://127.0.0.1/live/a?key=k3y-value", "rtmp://127.0.0.1/live/a?key=***", "k3y-value"},
    {"http://127.0.0.1:8080/flv/live/a.flv?expire=1&token=tok3n", "http://127.0.0.1:8080/flv/live/a.flv?expire=1&token=***", "tok3n"},
    {"rtsp://127.0.0.1/ch1?user=u&password=pa55", "rtsp://127.0.0.1/ch1?user=u&password=***", "pa55"},
    {"srt://h:1?streamid=publish:/live/x?sign=s1gned&m=1", "srt://h:1?streamid=publish:/live/x?sign=***&m=1", "s1gned"},
};

TEST(MaskAddressPassword, AddressesWithoutAScheme) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"user:topsecret@127.0.0.1:1935", "user:****@127.0.0.1:1935"},
      {"u:p@ss@h:1/x", "u:****@h:1/x"},
      {"user@h:1", "user@h:1"},
      {"localhost:6000", "localhost:6000"},
      {"h:1/a@b", "h:1/a@b"},
      {"rtmp://u:p@h/x", "rtmp://u:****@h/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::sdk::mask_address_password(c.in), c.out) << c.in;
}

TEST(MaskUrlSecrets, EverySecretFormIsHidden) {
  for (const auto& f : kSecretForms) EXPECT_EQ(ostrivel::sdk::mask_url_secrets(f.url), f.masked) << f.url;
}

TEST(MaskTextSecrets, UrlsInsideFreeTextAreHiddenAndTheRestKept) {
  using ostrivel::sdk::mask_text_secrets;
  for (const auto& f : kSecretForms) {
    const std::string url = f.url;
    const std::string masked = f.masked;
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
  EXPECT_EQ(mask_text_secrets("Publishing live/a?token=abc&x=1 now"), "Publishing live/a?token=***&x=1 now");
  EXPECT_EQ(mask_text_secrets("frame=  25 fps=0.0 q=-1.0 size=N/A time=00:00:01.00"),
            "frame=  25 fps=0.0 q=-1.0 size=N/A time=00:00:01.00");
  EXPECT_EQ(mask_text_secrets("rtmp://u:p@h/a\r\nrtmp://h/b\n"), "rtmp://u:****@h/a\r\nrtmp://h/b\n");
  EXPECT_EQ(mask_text_secrets(""), "");
  EXPECT_EQ(mask_text_secrets("://"), "://");
}

}  // namespace
