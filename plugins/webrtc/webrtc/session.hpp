#pragma once
// The state of one WHIP (publish) or WHEP (play) session. Giving the state up closes the session:
// the peer connection is closed and, for WHIP, the stream is unpublished.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/services/stream_manager.hpp"
#include "transport/peer_connection.hpp"

namespace plugin_webrtc {

using PeerConnectionPtr = std::shared_ptr<transport::PeerConnection>;

// A separately shared, mutex-guarded optional value; whoever takes the content leaves it empty.
template <typename T>
class Slot {
 public:
  void put(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  T take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, T{});
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Runs f on the content under the slot's lock (the content may be empty).
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

class WhipSession {
 public:
  WhipSession(std::string stream_path, std::string session_id, std::shared_ptr<ostrivel::sdk::StreamManager> manager);
  ~WhipSession();
  WhipSession(const WhipSession&) = delete;
  WhipSession& operator=(const WhipSession&) = delete;

  const std::string& stream_path() const { return stream_path_; }
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<ostrivel::sdk::StreamManager>& stream_manager() const { return stream_manager_; }
  Slot<PeerConnectionPtr>& peer_connection_slot() { return *pc_slot_; }
  Slot<ostrivel::sdk::SharedPublisherHandle>& publisher_slot() { return *publisher_slot_; }
  std::uint64_t pli_interval = 2;
  // The client's address, for the lines its offer writes; and that the offer became a session.
  void set_source(std::string address) { source_ = std::move(address); }
  const std::string& source() const { return source_; }
  void established() { established_ = true; }

  // Closes the peer connection, then unpublishes when a publisher was made; logs
  // "WHIP session closed for stream: {}". Runs once; the destructor calls it too.
  void close();

 private:
  std::string stream_path_;
  std::string session_id_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<Slot<PeerConnectionPtr>> pc_slot_ = std::make_shared<Slot<PeerConnectionPtr>>();
  std::shared_ptr<Slot<ostrivel::sdk::SharedPublisherHandle>> publisher_slot_ =
      std::make_shared<Slot<ostrivel::sdk::SharedPublisherHandle>>();
  std::string source_;
  std::atomic<bool> established_{false};
  std::once_flag closed_;
};

class WhepSession {
 public:
  WhepSession(std::string stream_path, std::string session_id, std::shared_ptr<ostrivel::sdk::StreamManager> manager);
  ~WhepSession();
  WhepSession(const WhepSession&) = delete;
  WhepSession& operator=(const WhepSession&) = delete;

  const std::string& stream_path() const { return stream_path_; }
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<ostrivel::sdk::StreamManager>& stream_manager() const { return stream_manager_; }
  Slot<PeerConnectionPtr>& peer_connection_slot() { return *pc_slot_; }
  // The client's address, for the lines its offer writes; and that the offer became a session.
  void set_source(std::string address) { source_ = std::move(address); }
  const std::string& source() const { return source_; }
  void established() { established_ = true; }

  // Closes the peer connection if there still is one; logs "WHEP session closed for stream: {}".
  // Runs once; the destructor calls it too.
  void close();

 private:
  std::string stream_path_;
  std::string session_id_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<Slot<PeerConnectionPtr>> pc_slot_ = std::make_shared<Slot<PeerConnectionPtr>>();
  std::string source_;
  std::atomic<bool> established_{false};
  std::once_flag closed_;
};

}  // namespace plugin_webrtc
