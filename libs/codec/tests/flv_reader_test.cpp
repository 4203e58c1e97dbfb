/*
 * Builds a small FLV stream with the writer functions and feeds it to FlvTagReader in chunks of
 * several sizes, expecting the same tags each time. A second test feeds it HTML and expects an
 * error instead of tags.
 */
#include "codec/flv_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "codec/flv_writer.hpp"

namespace ostrivel::codec::flv {
namespace {

// A script tag, a video and an audio header, then frames; the last timestamp needs the extension
// byte.
std::string sample_stream() {
  FlvWriterState st{false, true, true};
  std::string s = flv_write_header(st);
  // 11 header bytes, 3 of body and 4 of trailing size, which holds 11 + 3 = 14. The explicit
  // length keeps the zero bytes, and the literal is split because "abc" would otherwise be read as
  // more hex digits.
  std::string script("\x12\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00" "abc" "\x00\x00\x00\x0e", 18);
  s += script;
  s += flv_write_video_tag(st, 0, true, true, 0, std::string("\x01\x64\x00\x1f\xff", 5));
  s += flv_write_audio_tag(st, 0, true, std::string("\x12\x10", 2), kSoundFormatAac);
  // 300 bytes push the body size past what one byte can hold.
  s += flv_write_video_tag(st, 40, true, false, 80, std::string(300, '\x65'));
  s += flv_write_audio_tag(st, 0x01234567, false, "aac!", kSoundFormatAac);
  return s;
}

std::vector<FlvTag> read_all(const std::string& bytes, std::size_t piece) {
  FlvTagReader r;
  std::vector<FlvTag> tags;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    auto ok = r.push(std::string_view(bytes).substr(i, piece), [&](FlvTag&& t) { tags.push_back(std::move(t)); });
    EXPECT_TRUE(ok.ok());
  }
  // Nothing may stay behind once the last tag is complete.
  EXPECT_EQ(r.buffered(), 0u);
  return tags;
}

TEST(FlvTagReader, SameTagsWhetherBytesArriveWholeOrOneByOne) {
  const std::string s = sample_stream();
  auto whole = read_all(s, s.size());
  ASSERT_EQ(whole.size(), 5u);
  // One byte cuts every field apart, 7 makes the cuts drift across the tags, and 4096 exceeds the
  // whole stream, so it arrives in one push.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    auto parts = read_all(s, piece);
    ASSERT_EQ(parts.size(), whole.size()) << piece;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(parts[i].type, whole[i].type);
      EXPECT_EQ(parts[i].timestamp_ms, whole[i].timestamp_ms);
      EXPECT_EQ(parts[i].body, whole[i].body);
    }
  }
  EXPECT_EQ(whole[0].type, kTagScript);
  EXPECT_EQ(whole[0].body.view(), "abc");
  EXPECT_EQ(whole[1].type, kTagVideo);
  EXPECT_EQ(whole[2].type, kTagAudio);
  EXPECT_EQ(whole[3].body.size(), 5u + 300u);
  // The fourth byte of the timestamp travels in the extension byte.
  EXPECT_EQ(whole[4].timestamp_ms, 0x01234567u);
  // The body keeps the two-byte AAC header in front of the data.
  EXPECT_EQ(whole[4].body.view(), std::string("\xAF\x01" "aac!", 6));
}

TEST(FlvTagReader, RefusesWhatIsNotFlv) {
  FlvTagReader r;
  auto nothing = [](FlvTag&&) { FAIL(); };
  ASSERT_TRUE(r.push("<html", nothing).ok());  // too short to tell yet
  auto bad = r.push("><body>Not Found</body></html>", nothing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid FLV signature");
}

}  // namespace
}  // namespace ostrivel::codec::flv
