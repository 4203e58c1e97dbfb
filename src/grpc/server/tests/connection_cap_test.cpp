// The gRPC listener's connection cap: with the cap full, the connections that arrive are shut
// down and those let in before stay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "grpc/server/connection_cap.hpp"

namespace {

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? fd : (::close(fd), -1);
}

// Whether the server side has closed or shut down the connection within `ms`.
bool ended_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(GrpcConnectionCap, ConnectionsPastTheCapAreShutDownAndTheFirstStay) {
  std::uint16_t port = 0;
  int listener = loopback_listener(port);
  ASSERT_GE(listener, 0);
  ostrivel::grpc::ConnectionCap cap(port, 3);
  std::vector<int> clients, served;
  auto admit = [&] {
    clients.push_back(connect_to(port));
    served.push_back(::accept(listener, nullptr, nullptr));
  };
  for (int i = 0; i < 3; ++i) admit();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the cap has seen these three
  for (int i = 0; i < 2; ++i) admit();
  for (int fd : clients) ASSERT_GE(fd, 0);
  for (int i = 3; i < 5; ++i) EXPECT_TRUE(ended_within(clients[i], 1000)) << "connection " << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ended_within(clients[i], 100)) << "connection " << i;
  // A place given back is taken again.
  ::close(served[0]);
  ::close(clients[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  admit();
  EXPECT_FALSE(ended_within(clients.back(), 300));
  for (int fd : clients) ::close(fd);
  for (int fd : served) ::close(fd);
  ::close(listener);
}

}  // namespace
