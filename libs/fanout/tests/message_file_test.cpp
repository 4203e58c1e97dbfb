#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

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

// A piece as the protocols build them: its bytes in memory, and in the stream's file once put there.
struct TestPiece {
  std::string bytes;
  std::array<iovec, 1> iov{};
  std::size_t total = 0;
  std::shared_ptr<MessageFile> file;
  uint64_t file_offset = 0;
  bool video = false;
  bool keyframe = false;
  int64_t dts_ms = 0;
};

std::shared_ptr<const TestPiece> test_piece(std::string bytes, MessageFileWriter* writer) {
  auto p = std::make_shared<TestPiece>();
  p->bytes = std::move(bytes);
  p->iov[0] = {p->bytes.data(), p->bytes.size()};
  p->total = p->bytes.size();
  if (writer) put_in_file(*p, *writer);
  return p;
}

// Pieces from the stream's file are sent from it with the batch keeping only the file open,
// once for a run of them: every player's batch would otherwise count every piece it sends. The
// bytes still arrive whole and in order once every piece and the writer are gone; a piece in
// memory is kept by the batch itself.
TEST(MessageFile, BatchKeepsTheFileOnceForARunAndNotThePieces) {
  auto writer = std::make_unique<MessageFileWriter>(MessageFileWriter::kCapacity, "message-file-test");
  std::vector<std::shared_ptr<const TestPiece>> pieces = {
      test_piece("first-", writer.get()), test_piece("second-", writer.get()), test_piece("own-", nullptr),
      test_piece("third", writer.get())};
  ASSERT_NE(pieces[0]->file, nullptr);
  const std::weak_ptr<MessageFile> file = pieces[0]->file;
  SendBatch batch;
  for (const auto& p : pieces) add_piece(batch, p);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].use_count(), i == 2 ? 2 : 1) << i;
  // The writer, the three file pieces and the batch's two runs.
  EXPECT_EQ(file.use_count(), 6);
  pieces.clear();
  writer.reset();
  EXPECT_EQ(file.use_count(), 2);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  bool done = false;
  EXPECT_FALSE(batch.write_now(sv[0], done));
  EXPECT_TRUE(done);
  std::string got(64, '\0');
  const ssize_t n = ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, "first-second-own-third");
  batch.clear();
  EXPECT_TRUE(file.expired());
  ::close(sv[0]);
  ::close(sv[1]);
}

// A loop's own copies: pieces go out from the loop's file, not the stream's, with the batch
// keeping the loop's file once per run of them; when the loop's file fills, the next copy goes
// to a new one while the batch still sends the earlier bytes whole from the full one, which
// stays open for it after the writer let it go. A piece without a copy goes as before.
TEST(MessageFile, LoopCopiesAreSentFromTheLoopsFileAcrossAReplacedFile) {
  auto stream_file = std::make_unique<MessageFileWriter>(MessageFileWriter::kCapacity, "message-file-test");
  MessageFileWriter loop_file(16, "message-file-test-loop");
  const std::vector<std::string> bytes = {"0123456789", "abcde", "XYZ", "tail-of-it"};
  std::vector<std::shared_ptr<const TestPiece>> pieces;
  std::vector<LoopCopy> copies;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    pieces.push_back(test_piece(bytes[i], stream_file.get()));
    // The third goes without a copy of the loop's own.
    copies.push_back(i == 2 ? LoopCopy{} : copy_for_loop(*pieces.back(), loop_file));
  }
  ASSERT_NE(copies[0].file, nullptr);
  EXPECT_EQ(copies[1].file, copies[0].file);     // 15 of 16 bytes
  ASSERT_NE(copies[3].file, nullptr);
  EXPECT_NE(copies[3].file, copies[0].file);     // full: a new file
  EXPECT_EQ(copies[3].offset, 0u);
  EXPECT_NE(copies[0].file, pieces[0]->file);  // not the stream's file
  const std::weak_ptr<MessageFile> full = copies[0].file;

  SendBatch batch;
  for (std::size_t i = 0; i < pieces.size(); ++i) add_piece(batch, pieces[i], copies[i]);
  // The full file: the two copies and the batch's one run of them.
  EXPECT_EQ(full.use_count(), 3);
  pieces.clear();
  copies.clear();
  stream_file.reset();
  EXPECT_EQ(full.use_count(), 1);
  loop_file = MessageFileWriter(16, "message-file-test-loop");  // lets go of the new file too

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  bool done = false;
  EXPECT_FALSE(batch.write_now(sv[0], done));
  EXPECT_TRUE(done);
  std::string got(64, '\0');
  const ssize_t n = ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, "0123456789abcdeXYZtail-of-it");
  EXPECT_TRUE(full.expired());
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace ostrivel::fanout
