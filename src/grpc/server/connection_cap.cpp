#include "grpc/server/connection_cap.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "sdk/network/accept_backoff.hpp"

namespace ostrivel::grpc {

namespace {

const Logger log{"ostrivel::grpc::server"};

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kSlowTick = std::chrono::milliseconds(200);

// Inodes of this host's TCP sockets (IPv4 and IPv6) whose local port is `port`, other than
// listeners.
bool connected_inodes(std::uint16_t port, std::vector<std::uint64_t>& out) {
  out.clear();
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  bool ok = true;
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
      nlattr attr;
      inet_diag_bc_op ge[2];
      inet_diag_bc_op le[2];
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Those gRPC holds open: a socket this watcher has shut down leaves these states at once.
    msg.req.idiag_states = (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_RECV) | (1U << TCP_CLOSE_WAIT);
    // The kernel filters by port: sport >= port && sport <= port.
    msg.attr.nla_len = sizeof(nlattr) + sizeof(msg.ge) + sizeof(msg.le);
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.ge[0] = inet_diag_bc_op{INET_DIAG_BC_S_GE, sizeof(msg.ge), sizeof(msg.ge) + sizeof(msg.le) + 4};
    msg.ge[1] = inet_diag_bc_op{0, 0, port};
    msg.le[0] = inet_diag_bc_op{INET_DIAG_BC_S_LE, sizeof(msg.le), sizeof(msg.le) + 4};
    msg.le[1] = inet_diag_bc_op{0, 0, port};
    if (::send(fd, &msg, sizeof(msg), 0) < 0) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    while (!done) {
      int n = static_cast<int>(::recv(fd, buf, sizeof(buf), 0));
      if (n <= 0) {
        ok = false;
        break;
      }
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ok = false;
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A connection still in the accept queue has no socket file yet (inode 0): gRPC has not
        // taken it, and it is counted once it has.
        if (m->idiag_inode != 0) out.push_back(m->idiag_inode);
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  return ok;
}

// Shuts down this process's sockets of `inodes`; gRPC sees its peer gone and closes them.
void shut_down(const std::unordered_set<std::uint64_t>& inodes, std::size_t cap, sdk::network::LogLimiter& limiter) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || !inodes.contains(st.st_ino)) continue;
    ::shutdown(fd, SHUT_RDWR);
    std::uint64_t since = 0;
    if (limiter.should_log(since)) {
      log.warn("gRPC connection limit of {} reached, closing the connection ({} since the last line)", cap, since);
    }
  }
  ::closedir(dir);
}

}  // namespace

struct ConnectionCap::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  sdk::network::LogLimiter limiter;
};

ConnectionCap::ConnectionCap(std::uint16_t port, std::size_t cap) : state_(std::make_shared<State>()) {
  std::thread([state = state_, port, cap] {
    std::vector<std::uint64_t> inodes;
    // The connections let in (sorted): they stay; only those that arrive while the cap is full go.
    std::vector<std::uint64_t> admitted, still, arrivals;
    auto tick = kTick;
    bool warned = false;
    std::unique_lock lock(state->mutex);
    while (!state->cv.wait_for(lock, tick, [&] { return state->stop; })) {
      lock.unlock();
      if (!connected_inodes(port, inodes)) {
        if (!warned) log.warn("gRPC connection cap: the socket table cannot be read; connections are not capped");
        warned = true;
      } else {
        // Sorted inodes: the admitted ones still connected stay, the rest are new arrivals.
        std::sort(inodes.begin(), inodes.end());
        still.clear();
        std::set_intersection(admitted.begin(), admitted.end(), inodes.begin(), inodes.end(), std::back_inserter(still));
        arrivals.clear();
        std::set_difference(inodes.begin(), inodes.end(), still.begin(), still.end(), std::back_inserter(arrivals));
        admitted.swap(still);
        std::unordered_set<std::uint64_t> excess;
        for (auto i : arrivals) {
          if (admitted.size() < cap) {
            admitted.push_back(i);
          } else {
            excess.insert(i);
          }
        }
        std::sort(admitted.begin(), admitted.end());
        if (!excess.empty()) shut_down(excess, cap, state->limiter);
        // Far below the cap a slower look is enough; near it, every 50 ms.
        tick = inodes.size() * 4 >= cap * 3 ? kTick : kSlowTick;
      }
      lock.lock();
    }
  }).detach();
}

ConnectionCap::~ConnectionCap() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

}  // namespace ostrivel::grpc
