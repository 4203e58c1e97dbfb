// What a child process starts with: its standard streams and nothing else of ours.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/process/child.hpp"

namespace {

namespace asio = boost::asio;
using ostrivel::process::Child;
using ostrivel::process::SpawnOptions;
using ostrivel::process::Stdio;

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    out.insert(std::stoi(it->path().filename().string()));
  return out;
}

// Descriptors such as Asio's sockets, opened without close-on-exec, and one opened with it.
struct HeldDescriptors {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2] = {-1, -1};
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  HeldDescriptors() { EXPECT_EQ(::pipe(pipe_fds), 0); }
  ~HeldDescriptors() {
    for (int fd : {socket, file, pipe_fds[0], pipe_fds[1], cloexec})
      if (fd >= 0) ::close(fd);
  }
};

TEST(ChildProcess, StartsWithOnlyItsStandardStreamsWhateverEachStreamIsTiedTo) {
  HeldDescriptors held;
  ASSERT_GE(held.socket, 3);
  ASSERT_GE(held.file, 3);
  asio::io_context io;
  for (Stdio mode : {Stdio::Null, Stdio::Pipe, Stdio::Inherit}) {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"5"};
    o.stdout_mode = mode;
    o.stderr_mode = mode;
    auto child = Child::spawn(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child.value()->pid();
    // A descriptor that leaked stays for the child's whole life; a program's own start-up files
    // come and go.
    std::set<int> fds;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
      fds = open_descriptors(pid);
      if (fds == std::set<int>{0, 1, 2}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << "stdio mode " << static_cast<int>(mode);
    // Our own descriptors are untouched by the spawn.
    EXPECT_GE(::fcntl(held.socket, F_GETFD), 0);
    // Dropped unreaped: killed and reaped, no zombie left.
    child.value().reset();
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

TEST(ChildProcess, PipedOutputStillArrives) {
  HeldDescriptors held;
  asio::io_context io;
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "ls /proc/self/fd >&2"};
  o.stderr_mode = Stdio::Pipe;
  auto child = Child::spawn(io.get_executor(), o);
  ASSERT_TRUE(child) << child.error();
  auto tail = asio::co_spawn(io, ostrivel::process::read_tail(*child.value()->stderr_pipe(), 4096), asio::use_future);
  io.run();
  // "ls" lists its own descriptors: the three streams and the folder it reads.
  const std::string listed = tail.get();
  EXPECT_EQ(listed, "0\n1\n2\n3\n") << listed;
}

// The server blocks its stop signals in every thread and ignores SIGPIPE; a child (FFmpeg) must
// still end on SIGTERM and see a closed pipe.
TEST(ChildProcess, StartsWithNoBlockedSignalsAndDefaultHandlers) {
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  asio::io_context io;
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"5"};
  auto child = Child::spawn(io.get_executor(), o);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child) << child.error();
  auto mask_of = [](pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ~0ull;
  };
  const pid_t pid = child.value()->pid();
  EXPECT_EQ(mask_of(pid, "SigBlk"), 0u);
  EXPECT_EQ(mask_of(pid, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  // Ended by the signal (a zombie until reaped), not left running to be killed when dropped.
  std::string stat;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  do {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::getline(in, stat);
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_NE(stat.find(") Z"), std::string::npos) << stat;
}

}  // namespace
