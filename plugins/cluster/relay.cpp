/*
 * Keeps one relay session per stream path, shared by the local subscribers that want a stream
 * whose source is another node. The caller that creates a session also dials the source node,
 * while later callers join the same session and can await the outcome with wait_ready. When the
 * last subscriber leaves, the session is closed at once or after a delay that a new subscriber can
 * call off. A session's mutable state is guarded by its own mutex, and its change counter wakes
 * watchers, who then look at the state again. Closing or failing a session cancels its stop
 * signal, on which the frame receiver waits.
 */
#include "cluster/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
using ostrivel::Err;

namespace {
const ostrivel::Logger log{"plugin_cluster::relay"};

// Records how a connection attempt ended; an empty error means success. Only a session still
// Connecting changes state, so a Closed set by another caller during the dialing is not turned
// back into Ready or Failed.
void finish(const SharedRelaySession& s, std::optional<std::string> error) {
  const bool failed = error.has_value();
  {
    std::lock_guard lk(s->mu);
    if (s->state == RelayState::Connecting) s->state = failed ? RelayState::Failed : RelayState::Ready;
    s->last_error = std::move(error);
    // Set under the same lock as last_error, so a waiter that sees the signal also sees the error
    // belonging to it.
    s->signalled = true;
  }
  if (failed) s->stop.cancel();
  // Sent last and outside the lock: whoever it wakes finds the outcome in place and can take mu at
  // once. The number carries no meaning beyond having changed.
  s->changed.send(s->changed.borrow() + 1);
}

SharedRelaySession make_session(const std::string& path, const StreamSessionRecord& record) {
  auto n = std::make_shared<RelaySession>();
  n->stream_path = path;
  n->source_node_id = record.source_node_id;
  n->source_node_addr = record.source_node_addr;
  n->publish_type = record.publish_type;
  n->session_id = new_uuid();
  n->created_at = now_utc();
  return n;
}

// Counts the relay frames of the session's stream path until the session leaves, the channel
// closes or this receiver falls behind.
asio::awaitable<void> receive_frames(SharedRelaySession s, std::shared_ptr<BroadcastReceiver<RelayFrame>> rx) {
  // The coroutine owns a reference to the session, so the session outlives its removal from the
  // table until this loop ends.
  for (;;) {
    auto item = co_await rx->recv(s->stop);
    if (item.closed || item.lagged > 0) co_return;
    if (item.event && item.event->stream_path == s->stream_path) s->record_frame();
  }
}
}  // namespace

// Takes mu itself, so callers let go of it first. The two end states also cancel stop, which is
// how a receiver waiting in receive_frames learns that the session is over.
void RelaySession::set_state(RelayState st) {
  {
    std::lock_guard lk(mu);
    state = st;
  }
  if (st == RelayState::Closed || st == RelayState::Failed) stop.cancel();
  changed.send(changed.borrow() + 1);
}

void RelaySession::record_frame() {
  std::lock_guard lk(mu);
  last_frame_at = now_utc();
  ++frames_received;
}

RelayManager::RelayManager(std::chrono::seconds establish_timeout, std::chrono::seconds release_delay)
    : establish_timeout_(establish_timeout), release_delay_(release_delay) {}

void RelayManager::set_transport(std::shared_ptr<TransportManager> t) {
  std::lock_guard lk(mu_);
  transport_ = std::move(t);
}

void RelayManager::set_local_node(std::string id, std::string address) {
  std::lock_guard lk(mu_);
  node_id_ = std::move(id);
  node_addr_ = std::move(address);
}

PullRequest RelayManager::pull_request(const std::string& stream_path) {
  PullRequest p;
  p.request_id = new_uuid();
  p.stream_path = stream_path;
  {
    // Both fields are read under one lock, so a concurrent set_local_node cannot pair the old id
    // with the new address.
    std::lock_guard lk(mu_);
    p.requester_node_id = node_id_;
    p.requester_address = node_addr_;
  }
  p.correlation_id = new_uuid();
  p.timestamp_ms = now_ms();
  return p;
}

asio::awaitable<ostrivel::Result<SharedRelaySession, std::string>> RelayManager::get_or_create_session(
    std::string stream_path, StreamSessionRecord record) {
  if (record.source_node_id.empty()) co_return Err{std::string("No source node ID")};
  bool created = false;
  // The second callback also runs right after the first has made a session, and the flag tells the
  // two cases apart. The first caller gets a count of 1 and a second one raises it to 2, while a
  // caller that finds a Closed or Failed session puts a new one in its place with a count of 1.
  SharedRelaySession s = sessions_.upsert(
      stream_path,
      [&] {
        created = true;
        return make_session(stream_path, record);
      },
      [&](SharedRelaySession& cur) {
        if (created) {
          cur->subscribers = 1;
          return;
        }
        std::lock_guard lk(cur->mu);
        if (cur->state == RelayState::Closed || cur->state == RelayState::Failed) {
          // Past its use: a new session takes the slot.
          auto n = make_session(stream_path, record);
          n->subscribers = 1;
          created = true;
          cur = n;
          return;
        }
        ++cur->subscribers;
        // Joining calls off a release that is waiting: if the last leaver noted generation 4, this
        // raises it to 5, and the sleeper finds the mismatch when it wakes.
        cur->pending_release.reset();
        ++cur->release_generation;
      });
  // Only the creator dials and waits. The others get the session straight away, perhaps still
  // Connecting.
  if (created) {
    s->set_state(RelayState::Connecting);
    co_await establish(s);
    std::optional<std::string> error;
    {
      std::lock_guard lk(s->mu);
      if (s->state == RelayState::Failed) error = s->last_error;
    }
    if (error) {
      // While this caller was suspended, another may have found the failed session and replaced
      // it. The slot is therefore cleared only if it still holds this one.
      bool ours = false;
      (void)sessions_.update(stream_path, [&](SharedRelaySession& cur) { ours = cur == s; });
      if (ours) (void)sessions_.remove(stream_path);
      co_return Err{*error};
    }
  }
  co_return s;
}

asio::awaitable<void> RelayManager::establish(SharedRelaySession s) {
  std::shared_ptr<TransportManager> transport;
  {
    // The pointer is copied out so that the mutex is not held across a co_await and the transport
    // stays alive for the whole attempt.
    std::lock_guard lk(mu_);
    transport = transport_;
  }
  if (!transport) {
    finish(s, std::string("Transport not initialized"));
    co_return;
  }
  auto peer = parse_socket_addr(s->source_node_addr);
  if (!peer) {
    finish(s, std::string("Invalid source address"));
    co_return;
  }
  auto self = shared_from_this();
  // Everything is passed as a parameter rather than captured: parameters are moved into the
  // coroutine's frame, whereas captures would stay in the lambda object.
  auto dial = [](std::shared_ptr<RelayManager> self, std::shared_ptr<TransportManager> t, SharedRelaySession s,
                 asio::ip::udp::endpoint peer) -> asio::awaitable<TransportResult> {
    auto c = co_await t->connect_to_node(s->source_node_id, peer);
    if (!c) co_return c;
    const auto request = self->pull_request(s->stream_path);
    log.info("Sending pull request {} for stream {} to node {}", request.request_id, request.stream_path,
             s->source_node_id);
    co_return co_await t->open_relay_stream(s->source_node_id, s->stream_path);
  };
  // On a strand: the two branches of the time-out must not complete on two runtime threads together.
  auto r = co_await ostrivel::async::on_strand(
      ostrivel::async::with_timeout(dial(self, transport, s, *peer), establish_timeout_));
  // The result has two layers: an empty outer one means the time ran out, and an error in the
  // inner one comes from connecting or from opening the stream.
  if (!r) {
    finish(s, std::string("Relay establish timeout"));
  } else if (!*r) {
    finish(s, r->error());
  } else {
    auto ex = co_await asio::this_coro::executor;
    // The subscription is taken before finish announces Ready, so the receiver already exists when
    // waiters wake.
    asio::co_spawn(asio::make_strand(ex), receive_frames(s, transport->subscribe_frames()),
                   ostrivel::async::report_faults("Cluster relay frames"));
    finish(s, std::nullopt);
    log.info("Relay session established for {} from node {}", s->stream_path, s->source_node_id);
  }
}

void RelayManager::subscriber_left(const std::string& stream_path, const asio::any_io_executor& ex) {
  auto found = sessions_.get(stream_path);
  if (!found) return;
  SharedRelaySession s = *found;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lk(s->mu);
    // The count stops at zero. Going from 2 to 1 ends the call on the next line; only a count of
    // zero goes on to the release.
    if (s->subscribers > 0) --s->subscribers;
    if (s->subscribers != 0) return;
    s->pending_release.reset();
    // Marks this release as the latest one, so a sleeper started by an earlier departure no longer
    // matches and gives up.
    generation = ++s->release_generation;
    if (release_delay_ != std::chrono::seconds::zero()) {
      deadline = std::chrono::steady_clock::now() + release_delay_;
      s->pending_release = deadline;
    }
  }
  if (release_delay_ == std::chrono::seconds::zero()) {
    s->set_state(RelayState::Closed);
    release_session(stream_path);
    return;
  }
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, s, generation, deadline]() -> asio::awaitable<void> {
        // Sleeps up to the fixed deadline rather than for the full delay, so time lost before the
        // coroutine starts is not added.
        co_await ostrivel::async::sleep_for(deadline - std::chrono::steady_clock::now());
        {
          std::lock_guard lk(s->mu);
          // Either sign means the release was called off or overtaken: the deadline was cleared,
          // or the generation has moved on.
          if (!s->pending_release || s->release_generation != generation) co_return;
          s->pending_release.reset();
        }
        s->set_state(RelayState::Closed);
        // Only this very session leaves the table (a newer one may hold the path by now).
        bool ours = false;
        (void)self->sessions_.update(s->stream_path, [&](SharedRelaySession& cur) { ours = cur == s; });
        if (ours) self->release_session(s->stream_path);
      },
      ostrivel::async::report_faults("Cluster relay release"));
}

// Removes whichever session holds the path and does not touch its state, so callers close the
// session first.
void RelayManager::release_session(const std::string& stream_path) {
  (void)sessions_.remove(stream_path);
  log.info("Relay session released: {}", stream_path);
}

std::vector<std::string> RelayManager::invalidate_node(const std::string& node_id) {
  std::vector<std::string> paths;
  // Walks a snapshot, so entries can be removed from the table during the loop.
  for (const auto& [path, s] : sessions_.snapshot()) {
    if (s->source_node_id != node_id) continue;
    {
      std::lock_guard lk(s->mu);
      s->pending_release.reset();
      // Waiters on a session still being dialed are given this reason. Once an outcome has been
      // signalled, it is left as it stands.
      if (!s->signalled) {
        s->last_error = "Source node offline";
        s->signalled = true;
      }
    }
    s->set_state(RelayState::Closed);
    bool ours = false;
    (void)sessions_.update(path, [&](SharedRelaySession& cur) { ours = cur == s; });
    if (ours) (void)sessions_.remove(path);
    paths.push_back(path);
    log.info("Invalidated relay session {} due to node {} offline", path, node_id);
  }
  return paths;
}

// Waits until the session is Ready or its outcome is signalled, and gives the recorded error if
// there is one. The state is looked at before the clock, so a session that is already Ready
// succeeds even with a limit of zero.
asio::awaitable<ostrivel::Result<void, std::string>> wait_ready(SharedRelaySession s, std::chrono::milliseconds limit) {
  // Watching before the first look: a change between the look and the wait still wakes it.
  auto changes = s->changed.subscribe();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (s->state == RelayState::Ready) co_return ostrivel::Result<void, std::string>{};
      if (s->signalled) {
        if (s->last_error) co_return Err{*s->last_error};
        co_return ostrivel::Result<void, std::string>{};
      }
    }
    // Worked out anew on each round against the fixed end: with a limit of 500 ms, a wake-up after
    // 200 ms that settles nothing leaves 300 ms.
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Err{std::string("Relay session ready timeout")};
    (void)co_await ostrivel::async::first_of(changes.changed(), ostrivel::async::sleep_for(left));
  }
}

}  // namespace plugin_cluster
