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
constexpr std::uint32_t kPass = 0xFFFFFFFF;  // keep the whole datagram

constexpr sock_filter stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

std::vector<sock_filter> drop_request_filter(std::uint32_t receive_packets) {
  const std::uint32_t limit = receive_packets ? receive_packets : 1;
  return {
      // A datagram too short to be a drop request is libsrt's to judge (a load past the end would
      // end the program with "drop").
      stmt(BPF_LD | BPF_W | BPF_LEN, 0),
      jump(BPF_JMP | BPF_JGE | BPF_K, kLast + 4, 0, 9),
      stmt(BPF_LD | BPF_H | BPF_ABS, kUdpHeader),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kDropRequest, 0, 7),
      // The range's length, modulo the sequence numbers' 31 bits: a reversed range is the length
      // of its wrap round.
      stmt(BPF_LD | BPF_W | BPF_ABS, kFirst),
      stmt(BPF_ALU | BPF_AND | BPF_K, kSequenceMask),
      stmt(BPF_MISC | BPF_TAX, 0),
      stmt(BPF_LD | BPF_W | BPF_ABS, kLast),
      stmt(BPF_ALU | BPF_SUB | BPF_X, 0),
      stmt(BPF_ALU | BPF_AND | BPF_K, kSequenceMask),
      // Passes [first, last] when it holds at most `limit` numbers, i.e. last - first < limit.
      jump(BPF_JMP | BPF_JGE | BPF_K, limit, 1, 0),
      stmt(BPF_RET | BPF_K, kPass),
      stmt(BPF_RET | BPF_K, 0),
  };
}

std::optional<std::string> attach_drop_request_filter(int fd, std::uint32_t receive_packets) {
  auto program = drop_request_filter(receive_packets);
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace plugin_srt
