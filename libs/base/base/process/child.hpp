#pragma once
// Child processes on the event loop. A program is started with posix_spawn from an argument
// vector (never through a shell), its standard streams inherited, tied to /dev/null or piped to
// us; a piped stream is read asynchronously, the exit is awaited on a pidfd so that no thread
// blocks, and a child whose handle goes away unreaped is killed and reaped then, so that no
// process outlives its owner. The child starts with descriptors 0, 1 and 2 only.
//
//   auto child = process::Child::spawn(ex, {.program = "ffmpeg", .args = {...}});
//   if (!child) ...child.error()...
//   auto status = co_await child.value()->wait();
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // A name without "/" is looked up through PATH.
  std::string program;
  std::vector<std::string> args;  // without the program name
  // Added to (or replacing in) the server's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

struct ExitStatus {
  bool exited = false;  // a normal exit with `code`; otherwise ended by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
};

class Child {
 public:
  // Fails with "<program>: <the system's error text>" when the program cannot be started.
  static Result<std::unique_ptr<Child>, std::string> spawn(boost::asio::any_io_executor ex, const SpawnOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends of piped streams (none for other modes); the caller may move them out.
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stdout_pipe() { return stdout_; }
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stderr_pipe() { return stderr_; }

  // Waits for the exit and reaps the process; later calls give the same status at once.
  boost::asio::awaitable<Result<ExitStatus, std::string>> wait();
  // Sends a signal unless the process was reaped already.
  void kill(int signal);
  bool reaped() const { return status_.has_value(); }

 private:
  Child(boost::asio::any_io_executor ex, pid_t pid, int pidfd);
  std::optional<ExitStatus> try_reap();

  boost::asio::any_io_executor ex_;
  pid_t pid_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> stdout_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> stderr_;
  std::optional<ExitStatus> status_;
  bool lost_ = false;  // reaped by someone else (a SIGCHLD handler that waits for any child)
};

// Reads a piped stream to its end (or its first error), keeping only the last `keep` bytes.
boost::asio::awaitable<std::string> read_tail(boost::asio::posix::stream_descriptor& pipe, std::size_t keep);

}  // namespace ostrivel::process
