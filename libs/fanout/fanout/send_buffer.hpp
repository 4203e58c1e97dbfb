#pragma once
// The kernel's queue for one live player. Left to itself the kernel grows a socket's send buffer
// to megabytes for a peer that does not read, and every such peer holds that much of the TCP
// memory all sockets of the host share. Bounded, a slow player holds a few hundred KiB there;
// what does not fit waits in the server's own queue, which drops to the next key frame for it.
// The bound is still far above what one gathered write of a player carries (a window of a
// stream, tens of KiB), so writes stay as few and as large as before.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace ostrivel::fanout {

// What a player's socket is given when nothing is known of its stream (the kernel doubles it
// for its own bookkeeping).
inline constexpr std::size_t kPlayerSendBuffer = 256 * 1024;
// A bound from the stream's rate stays within these.
inline constexpr std::size_t kPlayerSendBufferFloor = 128 * 1024;
inline constexpr std::size_t kPlayerSendBufferCeiling = 512 * 1024;
// What a socket that sends replies (an HTTP connection's files, segments and bodies) may hold
// that its peer has not been sent yet. A reader that stalls (its window closed) holds no more of
// the host's TCP memory than that, not the megabytes the kernel would grow its buffer to; the
// kernel still sizes the buffer for what is in flight, so a fast reader far away keeps its link
// as busy as the path allows.
inline constexpr std::size_t kReplyUnsent = 256 * 1024;

// Sets the send buffer of `fd` to `bytes`, kept within the floor and the ceiling; false when the
// kernel refused it (the socket keeps what it had).
inline bool bound_send_buffer(int fd, std::size_t bytes = kPlayerSendBuffer) {
  const int size = static_cast<int>(std::clamp(bytes, kPlayerSendBufferFloor, kPlayerSendBufferCeiling));
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

// Bounds what `fd` holds unsent to `bytes` (TCP_NOTSENT_LOWAT: writes wait once that much is
// queued and not yet sent); false when the kernel refused it.
inline bool bound_unsent(int fd, std::size_t bytes = kReplyUnsent) {
  const int size = static_cast<int>(bytes);
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &size, sizeof size) == 0;
}

}  // namespace ostrivel::fanout
