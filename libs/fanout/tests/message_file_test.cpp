#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fanout/message_file.hpp"

namespace ostrivel::fanout {
namespace {

std::string read_at(const MessageFile& f, uint64_t offset, std::size_t len) {
  std::string out(len, '\0');
  const ssize_t n = ::pread(f.fd(), out.data(), len, static_cast<off_t>(offset));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Appends of gathered pieces land one after the other; one that does not fit starts a new file
// (one larger than the capacity gets a file of its own size), and what the full file holds stays
// readable and unchanged for as long as something still points into it.
TEST(MessageFileWriter, AppendsUntilFullThenStartsANewFileLeavingTheOldBytesAlone) {
  struct Case {
    std::string bytes;
    bool new_file;     // it went to a file other than the one before
    uint64_t offset;   // where in its file
  };
  const std::vector<Case> cases = {
      {std::string(40, 'a'), true, 0},   // the first file
      {std::string(50, 'b'), false, 40},
      {std::string(10, 'c'), false, 90},  // exactly full at 100
      {std::string(1, 'd'), true, 0},     // full: a new file
      {std::string(250, 'e'), true, 0},   // larger than the capacity: a file of its own
      {std::string(5, 'f'), true, 0},
  };
  MessageFileWriter writer(100, "message-file-test");
  std::vector<std::shared_ptr<MessageFile>> files;
  std::vector<uint64_t> offsets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // In two pieces, as a tag's head and body.
    const std::size_t half = c.bytes.size() / 2;
    const iovec iov[] = {{const_cast<char*>(c.bytes.data()), half},
                         {const_cast<char*>(c.bytes.data()) + half, c.bytes.size() - half}};
    uint64_t offset = 99999;
    auto f = writer.append(iov, c.bytes.size(), offset);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(offset, c.offset);
    if (!files.empty()) {
      EXPECT_EQ(f != files.back(), c.new_file);
    }
    files.push_back(f);
    offsets.push_back(offset);
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(read_at(*files[i], offsets[i], cases[i].bytes.size()), cases[i].bytes) << i;
}

// A file takes nothing beyond its capacity.
TEST(MessageFile, RefusesWhatDoesNotFit) {
  auto f = MessageFile::make(8, "message-file-test");
  ASSERT_NE(f, nullptr);
  const std::string s = "0123456789";
  const iovec six{const_cast<char*>(s.data()), 6};
  uint64_t offset = 0;
  EXPECT_TRUE(f->append({&six, 1}, 6, offset));
  EXPECT_FALSE(f->append({&six, 1}, 6, offset));
  EXPECT_EQ(f->size(), 6u);
  EXPECT_EQ(read_at(*f, 0, 6), "012345");
}

}  // namespace
}  // namespace ostrivel::fanout
