#include "srt/drop_request_filter.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace plugin_srt {
namespace {

constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint32_t kSrtHeader = 16;
constexpr std::uint32_t kDropRequest = 0x8007;  // the control bit and type 7
constexpr std::uint32_t kFirst = kUdpHeader + kSrtHeader;
constexpr std::uint32_t kLast = kFirst + 4;
constexpr std::uint32_t kSequenceMask = 0x7FFFFFFF;
constexpr std::uint32_t kSignBit = 0x80000000;
constexpr std::uint32_t kPass = 0xFFFFFFFF;  // keep the whole datagram

constexpr sock_filter stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

std::vector<sock_filter> drop_request_filter(std::uint32_t receive_packets) {
  const std::uint32_t limit = receive_packets ? receive_packets : 1;
  // Jump offsets count from the next instruction: kPassAt and kDropAt are the last two.
  constexpr std::uint8_t kPassAt = 14, kDropAt = 15;
  return {
      // A datagram too short to say its type is libsrt's to judge (a load past the end would end
      // the program with "drop").
      /* 0 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
      /* 1 */ jump(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + 2, 0, kPassAt - 2),
      /* 2 */ stmt(BPF_LD | BPF_H | BPF_ABS, kUdpHeader),
      /* 3 */ jump(BPF_JMP | BPF_JEQ | BPF_K, kDropRequest, 0, kPassAt - 4),
      // A drop request without both numbers: libsrt reads them all the same, from whatever its
      // buffer held before (a datagram of the sender's choosing). Every sender writes both.
      /* 4 */ stmt(BPF_LD | BPF_W | BPF_LEN, 0),
      /* 5 */ jump(BPF_JMP | BPF_JGE | BPF_K, kLast + 4, 0, kDropAt - 6),
      // libsrt takes each word as a signed 32-bit number: with the top bit set it is negative, and
      // its walk from one end to the other then covers about 2^31 numbers whatever the rest says.
      // No sender numbers its packets past 31 bits.
      /* 6 */ stmt(BPF_LD | BPF_W | BPF_ABS, kFirst),
      /* 7 */ jump(BPF_JMP | BPF_JSET | BPF_K, kSignBit, kDropAt - 8, 0),
      /* 8 */ stmt(BPF_MISC | BPF_TAX, 0),
      /* 9 */ stmt(BPF_LD | BPF_W | BPF_ABS, kLast),
      /* 10 */ jump(BPF_JMP | BPF_JSET | BPF_K, kSignBit, kDropAt - 11, 0),
      // The range's length less one, modulo the numbers' 31 bits, as libsrt counts it: a reversed
      // range is the length of its wrap round.
      /* 11 */ stmt(BPF_ALU | BPF_SUB | BPF_X, 0),
      /* 12 */ stmt(BPF_ALU | BPF_AND | BPF_K, kSequenceMask),
      // Passes [first, last] when it holds at most `limit` numbers, i.e. last - first < limit.
      /* 13 */ jump(BPF_JMP | BPF_JGE | BPF_K, limit, kDropAt - 14, 0),
      /* 14 */ stmt(BPF_RET | BPF_K, kPass),
      /* 15 */ stmt(BPF_RET | BPF_K, 0),
  };
}

std::optional<std::string> attach_drop_request_filter(int fd, std::uint32_t receive_packets) {
  auto program = drop_request_filter(receive_packets);
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace plugin_srt
