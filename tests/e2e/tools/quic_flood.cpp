// Floods a QUIC server with connection attempts that never go on: COUNT genuine first Initials
// (a real ClientHello each, from a fresh client every time), spread over SOURCES loopback
// addresses (127.0.0.1, 127.0.0.2, ...), then listens for a moment and prints what came back.
//
//   quic_flood HOST PORT COUNT [--sources N] [--spread-ms MS]
//
// Prints "sent: N", "replies: N", "retries: N" (Retry packets among the replies), one a line.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: quic_flood HOST PORT COUNT [--sources N] [--spread-ms MS]\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) {
    std::fprintf(stderr, "quic_flood: HOST must be an IPv4 address\n");
    return 2;
  }
  const int count = std::atoi(argv[3]);
  int sources = 1, spread_ms = 700;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sources") == 0) sources = std::max(1, std::min(250, std::atoi(argv[i + 1])));
    else if (std::strcmp(argv[i], "--spread-ms") == 0) spread_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  std::vector<int> socks;
  std::vector<sockaddr_in> locals;
  for (int s = 0; s < sources; ++s) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(s));
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("quic_flood: bind");
      return 1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    socks.push_back(fd);
    locals.push_back(a);
  }
  long replies = 0, retries = 0;
  std::vector<std::uint8_t> buf(65536);
  auto drain = [&] {
    for (int fd : socks) {
      for (;;) {
        auto n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        ++replies;
        // A long header whose type bits say Retry (version 1: 0b11).
        if ((buf[0] & 0x80) != 0 && ((buf[0] >> 4) & 0x3) == 0x3) ++retries;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  for (int i = 0; i < count; ++i) {
    const int s = i % sources;
    ostrivel::quic::testing::ProbeClient c(reinterpret_cast<sockaddr*>(&locals[s]), sizeof locals[s],
                                           reinterpret_cast<sockaddr*>(&server), sizeof server);
    for (const auto& d : c.write()) {
      if (sendto(socks[s], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server) > 0) ++sent;
    }
    // Keep to the pace asked for: COUNT spread over spread_ms.
    const auto due = start + std::chrono::microseconds(static_cast<long>(spread_ms) * 1000 * (i + 1) / count);
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    if (i % 64 == 0) drain();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    drain();
  }
  std::printf("sent: %ld\nmilliseconds: %lld\nreplies: %ld\nretries: %ld\n", sent,
              static_cast<long long>(took.count()), replies, retries);
  for (int fd : socks) close(fd);
  return 0;
}
