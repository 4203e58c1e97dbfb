// What judging SRT drop requests costs per datagram on loopback: a 1,332-byte data packet sent
// and received through a plain UDP socket, through one with the drop-request filter attached
// (the kernel runs it on every datagram), and through a userspace hop that reads and forwards
// each datagram (what judging them in the process before libsrt would add).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "srt/drop_request_filter.hpp"

namespace {

int bound_socket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

std::array<std::uint8_t, 1332> data_packet() {
  std::array<std::uint8_t, 1332> p{};
  p.fill(0x47);
  p[0] = 0x00;  // a data packet: the filter's first test already lets it by
  return p;
}

void run(benchmark::State& state, bool filtered, bool hop) {
  sockaddr_in rx_addr, hop_addr, tx_addr;
  const int rx = bound_socket(rx_addr);
  const int tx = bound_socket(tx_addr);
  const int mid = hop ? bound_socket(hop_addr) : -1;
  if (filtered) plugin_srt::attach_drop_request_filter(rx, 3306);
  const auto packet = data_packet();
  std::array<std::uint8_t, 2048> buf;
  const sockaddr_in& first = hop ? hop_addr : rx_addr;
  for (auto _ : state) {
    ::sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&first), sizeof first);
    if (hop) {
      const auto n = ::recv(mid, buf.data(), buf.size(), 0);
      ::sendto(mid, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&rx_addr),
               sizeof rx_addr);
    }
    benchmark::DoNotOptimize(::recv(rx, buf.data(), buf.size(), 0));
  }
  ::close(rx);
  ::close(tx);
  if (mid >= 0) ::close(mid);
}

void BM_Plain(benchmark::State& s) { run(s, false, false); }
void BM_Filtered(benchmark::State& s) { run(s, true, false); }
void BM_UserspaceHop(benchmark::State& s) { run(s, false, true); }

BENCHMARK(BM_Plain)->MinTime(1.0);
BENCHMARK(BM_Filtered)->MinTime(1.0);
BENCHMARK(BM_UserspaceHop)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
