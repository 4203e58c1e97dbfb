#include "grpc/server/grpc_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "codec/listener_failure.hpp"
#include "grpc/pb/global/messages.hpp"
#include "grpc/server/door.hpp"
#include "grpc/server/in_process.hpp"
#include "grpc/server/waiting_calls.hpp"
#include "base/log.hpp"

namespace ostrivel::grpc {

namespace {

const Logger log{"ostrivel::grpc::server"};

std::string flatten(const ::grpc::ByteBuffer& buf) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A path that names no method: grpc-status 12 as a trailers-only response.
class Unimplemented final : public ::grpc::ServerGenericBidiReactor {
 public:
  Unimplemented() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

constexpr const char* kNoWaitingPlace = "too many calls waiting for their message";

class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(std::shared_ptr<const GlobalApiHandler> handler, int method, ::grpc::GenericCallbackServerContext* ctx,
       boost::asio::any_io_executor ex, const PeerBook& peers, WaitingCalls& waiting)
      : handler_(std::move(handler)), method_(method), ex_(std::move(ex)), waiting_(waiting) {
    call_ctx_.loopback_peer = peers.loopback(ctx->peer());
    call_ctx_.source = peers.address(ctx->peer());
    connection_ = ctx->peer();
    auto auth = ctx->client_metadata().find("authorization");
    if (auth != ctx->client_metadata().end()) call_ctx_.authorization.assign(auth->second.data(), auth->second.size());
    // A caller the guard refuses is answered on its metadata: its message is never asked for, so
    // gRPC resets the stream and drops the body as it arrives instead of holding 4 MiB of it.
    // Credentials are checked on the guard's own pool, never on gRPC's threads; the call stays
    // open (nothing of it read) until the verdict.
    const auto& name = pb::global::kMethods.at(static_cast<std::size_t>(method_)).name;
    if (handler_->checks_credentials(call_ctx_)) {
      boost::asio::co_spawn(ex_, admit(name), boost::asio::detached);
      return;
    }
    go_on(handler_->refusal(name, call_ctx_));
  }

  void OnReadDone(bool ok) override {
    if (!claim_read()) return;  // the deadline has ended the call
    stop_waiting();
    if (!ok) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    boost::asio::co_spawn(ex_, run(flatten(request_)), boost::asio::detached);
  }

  void OnDone() override {
    if (wait_) {
      std::lock_guard lock(wait_->mu);
      wait_->call = nullptr;
    }
    stop_waiting();
    delete this;
  }

 private:
  boost::asio::awaitable<void> admit(std::string_view name) {
    std::optional<CallStatus> refused;
    try {
      refused = co_await handler_->admission(name, call_ctx_);
    } catch (const std::exception&) {
      refused = CallStatus{kStatusUnauthenticated, "login required"};
    }
    go_on(std::move(refused));
  }

  void go_on(std::optional<CallStatus> refused) {
    if (refused) {
      Finish(::grpc::Status(static_cast<::grpc::StatusCode>(refused->code), refused->message));
      return;
    }
    // Set before the read starts: once it has, the call may end (and be deleted) at any time.
    wait_ = std::make_shared<MessageWait>();
    wait_->call = this;
    // A newcomer may take the place while the call waits (its address holds the most): the call
    // then ends as one that found no place. A unary call's message comes with its headers: one
    // that has not come within the deadline is a client holding a waiting place, and the
    // service's sweep ends the call, giving the place back. The deadline counts from the
    // connection's first call still waiting, so that a new call does not renew it.
    auto place = waiting_.take(call_ctx_.source, connection_, [w = wait_, ex = ex_](bool deadline) {
      if (deadline) {
        end_waiting(w, ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "request message not received in time"));
        return;
      }
      boost::asio::post(ex, [w] { end_waiting(w, ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, kNoWaitingPlace)); });
    });
    if (!place) {
      Finish(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, kNoWaitingPlace));
      return;
    }
    place_ = place.id;
    waits_.store(true);
    StartRead(&request_);
  }

  // Ends a call still waiting for its message with `status`, unless its read's completion or its
  // end came first.
  struct MessageWait;
  static void end_waiting(const std::shared_ptr<MessageWait>& w, const ::grpc::Status& status) {
    Call* call = nullptr;
    {
      std::lock_guard lock(w->mu);
      if (!w->call || w->claimed) return;
      w->claimed = true;
      call = w->call;
    }
    // Claimed: OnReadDone does nothing more, so only this Finish ends the call and the call
    // lives until it.
    call->stop_waiting();
    call->Finish(status);
  }

  // Whether the read's completion may go on (the deadline has not ended the call first).
  bool claim_read() {
    if (!wait_) return true;
    std::lock_guard lock(wait_->mu);
    if (wait_->claimed) return false;
    wait_->claimed = true;
    return true;
  }

  void stop_waiting() {
    if (waits_.exchange(false)) waiting_.give_back(place_);
  }

  // Who ends a call still waiting for its message, shared with the sweep (which may come after
  // the call).
  struct MessageWait {
    std::mutex mu;
    Call* call = nullptr;  // until OnDone
    bool claimed = false;  // the read's completion or the deadline, whichever came first
  };

  boost::asio::awaitable<void> run(std::string request) {
    ::grpc::Status status;
    try {
      auto r = co_await handler_->call(method_, std::move(request), call_ctx_);
      if (r) {
        ::grpc::Slice slice(*r);
        reply_ = ::grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
        co_return;
      }
      status = ::grpc::Status(static_cast<::grpc::StatusCode>(r.error().code), r.error().message);
    } catch (const std::exception& e) {
      log.error("gRPC call failed: {}", e.what());
      status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error");
    }
    Finish(status);
  }

  std::shared_ptr<const GlobalApiHandler> handler_;
  int method_;
  boost::asio::any_io_executor ex_;
  WaitingCalls& waiting_;
  std::atomic<bool> waits_{false};  // holds a place in waiting_
  std::uint64_t place_ = 0;          // which one
  std::string connection_;           // gRPC's name of the call's connection
  std::shared_ptr<MessageWait> wait_;
  CallContext call_ctx_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer reply_;
};

class GlobalApiService final : public ::grpc::CallbackGenericService {
 public:
  GlobalApiService(std::shared_ptr<const GlobalApiHandler> handler, boost::asio::any_io_executor ex,
                   std::size_t max_waiting, std::chrono::milliseconds message_deadline)
      : waiting(max_waiting), handler_(std::move(handler)), ex_(std::move(ex)), message_deadline_(message_deadline) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    int method = GlobalApiHandler::find_method(ctx->method());
    if (method < 0) return new Unimplemented;
    return new Call(handler_, method, ctx, ex_, peers, waiting);
  }

  // Ends the calls past their message's deadline, a few times a second until `stop`: one timer
  // for every call.
  static boost::asio::awaitable<void> sweep(std::shared_ptr<GlobalApiService> self, async::CancellationToken stop) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    const auto every = std::clamp<std::chrono::milliseconds>(self->message_deadline_ / 8, std::chrono::milliseconds(50),
                                                             std::chrono::milliseconds(250));
    while (!stop.is_cancelled()) {
      tick.expires_after(every);
      boost::system::error_code ec;
      co_await tick.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      for (auto& end : self->waiting.expired(self->message_deadline_)) end(true);
    }
  }

  PeerBook peers;
  WaitingCalls waiting;

 private:
  std::shared_ptr<const GlobalApiHandler> handler_;
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds message_deadline_;
};

// One call of this process's own code: judged as a loopback caller's with its credentials, then
// run, without a transport.
boost::asio::awaitable<Result<std::string, CallStatus>> local_call(std::shared_ptr<const GlobalApiHandler> handler,
                                                                   int method, std::string request,
                                                                   std::string authorization) {
  CallContext ctx;
  ctx.loopback_peer = true;
  ctx.source = "in-process";
  ctx.authorization = std::move(authorization);
  try {
    const auto& name = pb::global::kMethods.at(static_cast<std::size_t>(method)).name;
    std::optional<CallStatus> refused;
    if (handler->checks_credentials(ctx)) refused = co_await handler->admission(name, ctx);
    else refused = handler->refusal(name, ctx);
    if (refused) co_return Err(std::move(*refused));
    co_return co_await handler->call(method, std::move(request), std::move(ctx));
  } catch (const std::exception& e) {
    log.error("gRPC call failed: {}", e.what());
  }
  co_return Err(CallStatus{kStatusInternal, "internal error"});
}

// A whole number from the environment, or `fallback` when unset or not a positive number.
long long positive_env(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end && *end == 0 && n > 0) ? n : fallback;
}

DoorBounds door_bounds(const GrpcBounds& b) {
  DoorBounds d;
  d.max_connections = b.max_connections;
  d.handshake = std::chrono::duration_cast<std::chrono::milliseconds>(b.handshake);
  d.max_calls = static_cast<std::size_t>(b.max_streams);
  return d;
}

}  // namespace

GrpcBounds grpc_bounds_from_env() {
  GrpcBounds b;
  b.max_connections = static_cast<std::size_t>(positive_env("OSTRIVEL_GRPC_MAX_CONNECTIONS", 10000));
  b.idle = std::chrono::seconds(positive_env("OSTRIVEL_GRPC_IDLE_SECONDS", 300));
  // Only shortened: a longer wait would let the waiting places be held longer.
  b.message = std::chrono::seconds(std::min<long long>(positive_env("OSTRIVEL_GRPC_MESSAGE_SECONDS", 10), 10));
  b.max_waiting_calls = static_cast<std::size_t>(positive_env("OSTRIVEL_GRPC_MAX_WAITING_CALLS", 4096));
  b.keepalive = std::chrono::seconds(positive_env("OSTRIVEL_GRPC_KEEPALIVE_SECONDS", 60));
  b.keepalive_timeout = std::min(b.keepalive_timeout, b.keepalive);
  return b;
}

void apply_grpc_bounds(::grpc::ServerBuilder& builder, const GrpcBounds& b) {
  using ms = std::chrono::milliseconds;
  auto millis = [](auto d) { return static_cast<int>(std::chrono::duration_cast<ms>(d).count()); };
  // Every call here is unary, so a connection without a call in flight is idle: gRPC sends GOAWAY
  // and closes it after the bound. Pings do not count as calls.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, millis(b.idle));
  // A peer that answers no ping is gone or not reading: its calls end with the connection. The
  // pings go on whether or not the connection carries data.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, millis(b.keepalive));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(b.keepalive_timeout));
  // Without it gRPC pings only connections with a call open, and a peer gone between calls is
  // never seen.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Memory per connection stays what the server allows, not what a client asks for: a message of
  // at most 4 MiB, frames of 16 KiB, a fixed 64 KiB window (no bandwidth probing that would grow
  // it), 8 KiB of metadata and a 4 KiB header table.
  builder.SetMaxReceiveMessageSize(static_cast<int>(b.max_message));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, b.max_streams);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 16384);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 65535);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 8192);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_DECODER, 4096);
  // What every connection and call holds comes out of one memory quota: past it gRPC closes
  // connections to free memory and refuses new ones. An idle connection takes about 16 KiB of
  // it, so the cap is reached first. A header block never grows past the door's bound.
  ::grpc::ResourceQuota quota("ostrivel-grpc");
  quota.Resize(std::max(b.min_memory, b.max_connections * b.memory_per_connection));
  builder.SetResourceQuota(quota);
}

bool is_loopback_peer(std::string_view peer) {
  std::string host;
  if (peer.starts_with("ipv4:")) {
    auto rest = peer.substr(5);
    host = std::string(rest.substr(0, rest.rfind(':')));
    return host.starts_with("127.");
  }
  if (peer.starts_with("ipv6:")) {
    std::string rest(peer.substr(5));
    // Newer gRPC releases percent-encode the brackets.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      for (auto at = rest.find(from); at != std::string::npos; at = rest.find(from)) rest.replace(at, 3, to);
    }
    auto close = rest.find(']');
    if (rest.empty() || rest[0] != '[' || close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    return host == "::1" || host.starts_with("::ffff:127.");
  }
  return false;
}

boost::asio::awaitable<Result<void, codec::MediaError>> start_grpc_server(
    std::string listen_address, std::shared_ptr<manager::stream::StreamManager> stream_manager,
    async::CancellationToken shutdown, ApiEnvironment env) {
  auto start_time = std::chrono::system_clock::now();
  auto ex = co_await boost::asio::this_coro::executor;
  auto handler = std::make_shared<const GlobalApiHandler>(std::move(stream_manager), start_time, std::move(env));
  const auto bounds = grpc_bounds_from_env();
  auto service = std::make_shared<GlobalApiService>(handler, ex, bounds.max_waiting_calls,
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(bounds.message));

  // The listener is the door's (cap, frame bound, handshake deadline); gRPC serves the
  // connections it hands over and has no port of its own.
  ::grpc::ServerBuilder builder;
  apply_grpc_bounds(builder, bounds);
  builder.RegisterCallbackGenericService(service.get());
  std::shared_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server) boost::asio::co_spawn(ex, GlobalApiService::sweep(service, shutdown), boost::asio::detached);
  if (!server) co_return Err(codec::bind_failure(fmt::format("Failed to bind gRPC server to {}: {}", listen_address,
                                                             "the gRPC server cannot start")));
  // Nothing is handed to gRPC once its shutdown has begun.
  struct Handing {
    std::mutex mu;
    bool open = true;
  };
  auto handing = std::make_shared<Handing>();
  auto door = GrpcDoor::open(listen_address, door_bounds(bounds), [server, service, handing](int fd, const auto& peer) {
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    std::lock_guard lock(handing->mu);
    if (!handing->open) {
      ::close(fd);
      return;
    }
    service->peers.note(fd, a.is_loopback(), a.to_string());
    ::grpc::AddInsecureChannelFromFd(server.get(), fd);
  });
  if (!door) {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    co_return Err(codec::bind_failure(fmt::format("Failed to bind gRPC server to {}: {}", listen_address, door.error())));
  }
  std::shared_ptr<GrpcDoor> the_door = std::move(*door);
  log.info("gRPC server listening on {}", listen_address);
  the_door->start();
  const auto port = the_door->port();
  publish_in_process(port, [handler](int method, std::string request, std::string authorization) {
    return local_call(handler, method, std::move(request), std::move(authorization));
  });

  co_await shutdown.cancelled();
  log.info("gRPC server shutting down");
  publish_in_process(port, {});
  the_door->stop_accepting();
  // Draining blocks until the calls in flight have finished; those run on this runtime, so
  // the wait happens on a thread of its own. Their replies still go out through the door.
  async::CancellationToken drained;
  std::thread([server, service, the_door, handing, drained] {
    {
      std::lock_guard lock(handing->mu);
      handing->open = false;
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
    the_door->stop();
    drained.cancel();
  }).detach();
  co_await drained.cancelled();
  co_return Result<void, codec::MediaError>();
}

}  // namespace ostrivel::grpc
