#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/server/flv_tags.hpp"

using namespace ostrivel;
using namespace ostrivel::http;

namespace {

FlvMediaFrame frame_of(std::shared_ptr<const std::string> body, bool video, std::uint32_t ms) {
  FlvMediaFrame f;
  f.video = video;
  f.keyframe = video;
  f.pts_ms = f.dts_ms = ms;
  f.body = *body;
  f.keep = body;
  return f;
}

// The tag as built, for an empty body: 11 header bytes and the previous-tag size.
std::string empty_tag(bool video) {
  std::string t(15, '\0');
  t[0] = video ? 9 : 8;
  t[14] = 11;
  return t;
}

std::string memory_bytes(const FlvChunkedTag& m) {
  std::string out;
  for (const auto& v : m.iov) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return out;
}

std::string file_bytes(const FlvChunkedTag& m) {
  std::string out(m.total, '\0');
  const ssize_t n = ::pread(m.file->fd(), out.data(), out.size(), static_cast<off_t>(m.file_offset));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// What a player's batch sends of the tag.
std::string sent_bytes(std::shared_ptr<const FlvChunkedTag> m) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  fanout::SendBatch batch;
  fanout::add_piece(batch, std::move(m));
  bool done = false;
  const auto ec = batch.write_now(sv[0], done);
  ::close(sv[0]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(sv[1]);
  return ec || !done ? std::string() : out;
}

}  // namespace

// A stream's live tag is built once in the process whatever the number of players; from
// kFileFrom players it is also in the stream's memory file, and a player's batch sends the same
// bytes from there as from memory.
TEST(FlvStreamTags, LiveTagsGoToTheMemoryFileFromTheThreshold) {
  struct Case {
    int players;
    bool in_file;
  };
  const Case cases[] = {{1, false},
                        {FlvStreamTags::kFileFrom - 1, false},
                        {FlvStreamTags::kFileFrom, true},
                        {FlvStreamTags::kFileFrom + 100, true}};
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    const std::string path = "live/flv-tags-test-" + std::to_string(serial++);
    std::vector<std::shared_ptr<FlvStreamTags>> players;
    for (int i = 0; i < c.players; ++i) players.push_back(FlvStreamTags::join(path));
    ASSERT_EQ(players.front(), players.back());
    EXPECT_EQ(players.front()->players(), c.players);
    for (const bool video : {true, false}) {
      const auto body = std::make_shared<const std::string>(video ? std::string(3000, 'v') : std::string("AU"));
      const auto f = frame_of(body, video, 40);
      int builds = 0;
      auto build = [&] {
        ++builds;
        return empty_tag(video);
      };
      const auto first = players.front()->get(f, 7, build);
      const auto again = players.back()->get(f, 7, build);
      EXPECT_EQ(first, again);
      EXPECT_EQ(builds, 1);
      ASSERT_EQ(first->file != nullptr, c.in_file);
      const std::string want = memory_bytes(*first);
      EXPECT_EQ(want.size(), first->total);
      EXPECT_TRUE(want.ends_with("\r\n"));
      if (c.in_file) {
        EXPECT_EQ(file_bytes(*first), want);
      }
      EXPECT_EQ(sent_bytes(first), want);
      // Another label of the same frame is another tag.
      const auto other = players.front()->get(f, 8, build);
      EXPECT_NE(other, first);
      EXPECT_EQ(builds, 2);
    }
    for (auto& p : players) p->leave();
  }
}

// A full memory file is replaced by a new one; the tags pointing into the old one keep it open
// with their bytes unchanged. A frame nobody owns is never shared, so never goes to the file.
TEST(FlvTagCache, FullFileReplacedOldTagsKeepTheirBytes) {
  fanout::MessageFileWriter file(2000, "flv-tags-test");
  FlvTagCache cache;
  std::vector<std::shared_ptr<const FlvChunkedTag>> tags;
  std::vector<std::string> want;
  for (std::uint32_t k = 0; k < 6; ++k) {
    const auto body = std::make_shared<const std::string>(700, static_cast<char>('a' + k));
    const auto m = cache.get(frame_of(body, true, 40 * k), 7, [] { return empty_tag(true); }, &file);
    ASSERT_NE(m->file, nullptr);
    tags.push_back(m);
    want.push_back(memory_bytes(*m));
  }
  // About 730 bytes a tag: two to a file.
  EXPECT_EQ(tags[0]->file, tags[1]->file);
  EXPECT_NE(tags[1]->file, tags[2]->file);
  EXPECT_NE(tags[3]->file, tags[4]->file);
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(file_bytes(*tags[i]), want[i]) << i;

  auto body = std::make_shared<const std::string>("X");
  auto unowned = frame_of(body, false, 0);
  unowned.keep = nullptr;
  EXPECT_EQ(cache.get(unowned, 7, [] { return empty_tag(false); }, &file)->file, nullptr);
}
