/*
 * Starts a child process with posix_spawn, tracks it until it is reaped, and reads what it prints.
 * spawn prepares streams, signals, arguments and environment, then gives the Child the pid, a
 * pidfd where the kernel offers one, and the read ends of the pipes. wait loops around try_reap,
 * which stores the status, and the destructor kills and reaps a process that has no status yet.
 * Once a status is stored the pid is no longer ours to signal.
 */
#include "base/process/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

extern char** environ;

namespace ostrivel::process {
namespace {

namespace asio = boost::asio;

std::string errno_text(int e) { return std::strerror(e); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The server's environment with the given names set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::map<std::string, std::string> names;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives npos here, and substr then takes the whole entry as the name.
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  // With A=0 and B=2 inherited and A set to 1, the result is B=2, A=1: the old A was dropped
  // above, so the child does not see two values for it.
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// Owns both ends of a pipe; -1 marks an end that is not held. An early return in spawn closes
// whatever is still held, so an end that is handed on must be set to -1 first.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

std::string ExitStatus::to_string() const {
  // Code 3 gives "exit status: 3"; signal 11 with a core gives "signal: 11 (SIGSEGV) (core
  // dumped)". A number that has no abbreviation, such as a real-time signal, is printed bare.
  if (exited) return fmt::format("exit status: {}", code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  if (core_dumped) out += " (core dumped)";
  return out;
}

Child::Child(asio::any_io_executor ex, pid_t pid, int pidfd) : ex_(std::move(ex)), pid_(pid) {
  // Without a pidfd the pointer stays null, and wait falls back to polling with a timer.
  if (pidfd >= 0) pidfd_ = std::make_unique<asio::posix::stream_descriptor>(ex_, pidfd);
}

Result<std::unique_ptr<Child>, std::string> Child::spawn(asio::any_io_executor ex, const SpawnOptions& o) {
  FileActions actions;
  Pipe out, err;
  auto make_pipe = [](Pipe& p) {
    int fds[2];
    // The flag closes these originals when the child executes its program; the copy that dup2
    // makes on descriptor 1 or 2 does not carry it and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
  };
  auto tie = [&](Stdio mode, int fd, Pipe& p, int null_flags) -> std::optional<std::string> {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null", null_flags, 0);
    } else if (mode == Stdio::Pipe) {
      if (!make_pipe(p)) return fmt::format("{}: cannot make a pipe: {}", o.program, errno_text(errno));
      posix_spawn_file_actions_adddup2(&actions.a, p.write, fd);
    }
    // Inherit adds no action, so the child keeps the server's own stream.
    return std::nullopt;
  };
  Pipe unused;
  if (o.stdin_mode == Stdio::Pipe) return Err{fmt::format("{}: a piped standard input is not supported", o.program)};
  if (auto e = tie(o.stdin_mode, 0, unused, O_RDONLY)) return Err{*e};
  if (auto e = tie(o.stdout_mode, 1, out, O_WRONLY)) return Err{*e};
  if (auto e = tie(o.stderr_mode, 2, err, O_WRONLY)) return Err{*e};
  // Nothing but the three standard streams reaches the child, whatever the server holds open and
  // whether or not it was opened close-on-exec (Asio opens its sockets without the flag): a child
  // holding a copy of a client's socket keeps it from ever seeing its end, and one that outlives
  // the server keeps its ports bound.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, 3); rc != 0)
    return Err{fmt::format("{}: cannot arrange the closing of descriptors: {}", o.program, errno_text(rc))};

  // The child starts with no blocked signals and the default handlers, whatever the server set
  // up for itself (an ignored SIGPIPE, a blocked SIGTERM would otherwise carry over).
  SpawnAttr attr;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr.a, &empty);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{o.program};
  argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must neither grow nor change until
  // the spawn call has returned. The same holds for envp and env_text.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(o.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name such as "sleep" is looked up in PATH; a name with a slash is taken as a path.
  const bool search = o.program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, o.program.c_str(), &actions.a, &attr.a, argv.data(), envp.data())
                        : posix_spawn(&pid, o.program.c_str(), &actions.a, &attr.a, argv.data(), envp.data());
  // posix_spawn returns the error number and does not report through errno. The Pipe destructors
  // close both ends of any pipe on this return.
  if (rc != 0) return Err{fmt::format("{}: {}", o.program, errno_text(rc))};

  auto child = std::unique_ptr<Child>(new Child(ex, pid, open_pidfd(pid)));
  // The server must drop its copy of the write end, or the reader would never see the end of the
  // output. Each field is set to -1 as its descriptor is closed or passed on, so that ~Pipe does
  // not close it again.
  auto adopt = [&ex](Pipe& p) {
    ::close(p.write);
    p.write = -1;
    auto d = std::make_unique<asio::posix::stream_descriptor>(ex, p.read);
    p.read = -1;
    return d;
  };
  if (out.read >= 0) child->stdout_ = adopt(out);
  if (err.read >= 0) child->stderr_ = adopt(err);
  return child;
}

Child::~Child() {
  // After reaping, the kernel may give the pid to another process, so a kill here could hit a
  // stranger.
  if (status_ || lost_ || pid_ <= 0) return;
  // Nobody waits for it any more: it must not run on unwatched, nor stay a zombie.
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ExitStatus> Child::try_reap() {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means that there is no such child to wait for any more; wait turns this into an error
  // and does not loop for ever.
  if (r < 0 && errno == ECHILD) lost_ = true;
  if (r != pid_) return std::nullopt;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  status_ = s;
  pidfd_.reset();
  return status_;
}

asio::awaitable<Result<ExitStatus, std::string>> Child::wait() {
  while (true) {
    if (auto s = try_reap()) co_return *s;
    if (lost_) co_return Err{std::string("the process was reaped elsewhere")};
    boost::system::error_code ec;
    if (pidfd_) {
      // A pidfd turns readable when the process ends.
      auto op = pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
    } else {
      const auto executor = co_await asio::this_coro::executor;
      // Polling notices the end up to about 50 ms late.
      asio::steady_timer t(executor, std::chrono::milliseconds(50));
      auto op = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
    }
    if (ec == asio::error::operation_aborted) {
      // The process may have ended just as the wait was cancelled; one last look keeps that status
      // from being lost.
      if (auto s = try_reap()) co_return *s;
      co_return Err{std::string("wait cancelled")};
    }
  }
}

void Child::kill(int signal) {
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

asio::awaitable<std::string> read_tail(asio::posix::stream_descriptor& pipe, std::size_t keep) {
  std::string buf;
  std::array<char, 4096> chunk;
  while (true) {
    boost::system::error_code ec;
    auto op = pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    buf.append(chunk.data(), n);
    // With keep = 4, "abcdef" becomes "cdef". Trimming after each read holds the buffer to at most
    // keep plus one chunk. End of file and errors both end the loop, and the text gathered so far
    // is returned.
    if (buf.size() > keep) buf.erase(0, buf.size() - keep);
    if (ec) break;
  }
  co_return buf;
}

}  // namespace ostrivel::process
