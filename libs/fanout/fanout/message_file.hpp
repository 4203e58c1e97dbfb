#pragma once
// Bytes every player of a stream sends, written once into a memory file, so each player's send
// goes from the file's pages (sendfile, SendBatch::add_file) instead of copying the bytes into
// the socket once more per player.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "fanout/batch.hpp"

namespace ostrivel::fanout {

// An append-only memory file of bounded size. Bytes once written never change: the kernel may
// still be sending them after every batch pointing at them is gone. Closed with the last owner
// of what is in it.
class MessageFile {
 public:
  // nullptr when no memory file can be made. `name` shows in /proc/<pid>/fd.
  static std::shared_ptr<MessageFile> make(std::size_t capacity, const char* name = "ostrivel-fanout");
  ~MessageFile();
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Appends `total` bytes gathered from `iov` and gives their offset; false when they do not
  // fit or the write failed (the file takes nothing more then).
  bool append(std::span<const iovec> iov, std::size_t total, uint64_t& offset);

 private:
  MessageFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}
  int fd_;
  std::size_t capacity_;
  uint64_t size_ = 0;
  bool broken_ = false;
};

// Where one stream's shared bytes go: its current memory file, replaced by a new one when full
// (the full one stays open as long as something points into it), so the memory a stream holds
// is bounded by what its players still send.
class MessageFileWriter {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;
  explicit MessageFileWriter(std::size_t capacity = kCapacity, const char* name = "ostrivel-fanout")
      : capacity_(capacity), name_(name) {}

  // The file the bytes went to (and their offset there); nullptr when they stay in memory only
  // (no memory files here, or the write failed).
  std::shared_ptr<MessageFile> append(std::span<const iovec> iov, std::size_t total, uint64_t& offset);
  // Whether bytes can go to a file at all.
  bool usable() const { return capacity_ > 0; }

 private:
  std::size_t capacity_;
  const char* name_;
  std::shared_ptr<MessageFile> file_;
};

// Writes a shared piece's bytes (`iov`, `total`) to the stream's file and points the piece at
// them (`file`, `file_offset`). Done before any player holds the piece: bytes never change once
// sent from. The piece stays in memory only when no file takes it.
template <class Piece>
void put_in_file(Piece& piece, MessageFileWriter& writer) {
  uint64_t offset = 0;
  if (auto f = writer.append(piece.iov, piece.total, offset)) {
    piece.file = std::move(f);
    piece.file_offset = offset;
  }
}

// Adds a shared piece (`iov`, `total`, `file`, `file_offset`, `video`, `keyframe`, `dts_ms`), given
// as a shared_ptr, to a player's batch: from the stream's file when it is in one, else from
// memory. Bytes in the file never change, so the batch keeps only the file open, once for a run
// of pieces from it: the pieces' own counts, which every player of the stream on every loop
// would touch, are left alone.
template <class Ptr>
void add_piece(SendBatch& batch, Ptr&& m) {
  const auto& piece = *m;
  const MediaMark mark{piece.video, piece.keyframe, piece.dts_ms};
  if (piece.file) {
    std::shared_ptr<const void> keep;
    if (!batch.keeps(piece.file.get())) keep = piece.file;
    batch.add_file(piece.file->fd(), piece.file_offset, piece.total, std::move(keep), mark);
    return;
  }
  const std::span<const iovec> pieces(piece.iov);
  batch.add(pieces, std::forward<Ptr>(m), mark);
}

// Where one event loop keeps its own copy of a shared piece's bytes: in a file of its own, which
// no other loop's thread sends from. Every send from a file takes and drops a count on each of
// the file's pages it covers; with one file for the whole process, the players of a stream on a
// dozen loops do that on the same pages at the same moments, and those counts travel between
// cores on every send (a third of the kernel's share of a send at 3,000 players). Copying the
// bytes once more per loop costs a write of the stream's rate per loop.
struct LoopCopy {
  std::shared_ptr<MessageFile> file;  // none: the piece goes as add_piece sends it
  uint64_t offset = 0;
};

// Writes `piece`'s bytes (`iov`, `total`) to the loop's `writer`; an empty copy when no file
// takes them.
template <class Piece>
LoopCopy copy_for_loop(const Piece& piece, MessageFileWriter& writer) {
  LoopCopy at;
  at.file = writer.append(piece.iov, piece.total, at.offset);
  return at;
}

// Adds a shared piece to a player's batch from the loop's copy `at` when there is one, else as
// add_piece does.
template <class Ptr>
void add_piece(SendBatch& batch, Ptr&& m, const LoopCopy& at) {
  if (!at.file) {
    add_piece(batch, std::forward<Ptr>(m));
    return;
  }
  const auto& piece = *m;
  std::shared_ptr<const void> keep;
  if (!batch.keeps(at.file.get())) keep = at.file;
  batch.add_file(at.file->fd(), at.offset, piece.total, std::move(keep),
                 MediaMark{piece.video, piece.keyframe, piece.dts_ms});
}

}  // namespace ostrivel::fanout
