#pragma once
// The object behind the 46 methods of "global.api": it decodes a request with the method's
// table, runs the method and encodes the reply. No gRPC header is needed here: the server
// (grpc/server) hands over the path, the raw request bytes and what it knows of the caller.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "grpc/pb/codec.hpp"
#include "sdk/http/guard.hpp"

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::grpc {

// A call that ends with a gRPC status other than OK.
struct CallStatus {
  int code = 0;
  std::string message;
};
inline constexpr int kStatusInternal = 13;
inline constexpr int kStatusUnauthenticated = 16;

struct CallContext {
  bool loopback_peer = false;
  std::string authorization;  // the "authorization" request metadata; empty when absent
  std::string source;         // the peer's address, by which failed logins are counted
};

inline constexpr int kStatusPermissionDenied = 7;
inline constexpr int kStatusResourceExhausted = 8;
inline constexpr int kStatusUnavailable = 14;

// What the methods need of the rest of the server beyond the stream manager.
struct ApiEnvironment {
  std::string http_address;  // the HTTP server's listen address, for Summary
  std::function<std::vector<std::string>()> disabled_plugins;
  std::function<std::string()> detect_local_ip;
  std::vector<std::string> public_ip_urls;
  // Who may call: the server's one guard (the loopback rule when unset). With the login on
  // every call needs it; with it off, acting calls are served to loopback peers only.
  std::shared_ptr<const sdk::http::AccessGuard> guard;
};

class GlobalApiHandler {
 public:
  GlobalApiHandler(std::shared_ptr<manager::stream::StreamManager> stream_manager,
                   std::chrono::system_clock::time_point start_time, ApiEnvironment env);

  // The method that the request path names exactly ("/global.api/SysInfo"); -1 for none.
  static int find_method(std::string_view path);

  // Decodes, runs and encodes one call. An undecodable request ends with status 13 and the
  // decoder's text; the method is not run.
  boost::asio::awaitable<Result<std::string, CallStatus>> call(int method, std::string request, CallContext ctx) const;

  using Reply = Result<pb::Message, CallStatus>;

  // The methods that read the server (each in the file of its concern).
  boost::asio::awaitable<pb::Message> sys_info() const;
  pb::Message summary() const;
  pb::Message disabled_plugins() const;
  pb::Message task_tree() const;
  Reply stop_task(const pb::Message& req, const CallContext& ctx, const char* reason) const;
  pb::Message stream_list(const pb::Message& req) const;
  pb::Message stream_info(const pb::Message& req) const;
  Reply stop_publish(const pb::Message& req, const CallContext& ctx) const;
  pb::Message pull_proxy_list() const;
  pb::Message push_proxy_list() const;

  // Whether a method changes state; every method not known to only read does.
  static bool is_acting_method(std::string_view name);
  // The refusal of a call the guard does not let through, or none.
  std::optional<CallStatus> refusal(std::string_view method, const CallContext& ctx) const;
  // Whether the call's credentials need a check (the login is on and it carries some): it is then
  // judged by `admission`, off the calling thread.
  bool checks_credentials(const CallContext& ctx) const;
  // The refusal, with the credentials checked on the guard's pool within the source's budget of
  // failed logins.
  boost::asio::awaitable<std::optional<CallStatus>> admission(std::string_view method, const CallContext& ctx) const;

  const std::shared_ptr<manager::stream::StreamManager>& stream_manager() const { return stream_manager_; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  const ApiEnvironment& env() const { return env_; }

 private:
  std::shared_ptr<manager::stream::StreamManager> stream_manager_;
  std::chrono::system_clock::time_point start_time_;
  ApiEnvironment env_;
};

// Helpers shared by the method files.
pb::Message success_reply(std::string_view message, int code = 0);
// Seconds and nanoseconds since the epoch; nothing for a time before it.
std::optional<pb::WireTime> since_epoch(std::chrono::system_clock::time_point t);
// Paging of the list methods: page_num below 2 -> 1; page_size <= 10 -> 10, >= 100 -> 100.
std::int32_t normalise_page_num(std::int32_t n);
std::int32_t normalise_page_size(std::int32_t n);

}  // namespace ostrivel::grpc
