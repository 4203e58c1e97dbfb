#include "grpc/http_grpc_bridge/client.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <functional>
#include <thread>

#include "base/async/select.hpp"
#include "grpc/server/in_process.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct GlobalApiClient::Channel {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
  LocalCall local;  // this process's own server: no channel
};

namespace {

// "host:port" or "[v6]:port" split for the resolver.
bool split_address(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

struct PendingCall {
  ::grpc::ClientContext ctx;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer reply;
  ::grpc::Status status;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
};

// One completion queue for every bridged call, drained by a thread of its own for the life
// of the process. Each tag is a heap function that runs once and is freed. (gRPC's callback
// API starts and stops shared threads as channels come and go, which one channel per request
// would do all the time.)
class CallQueue {
 public:
  static CallQueue& get() {
    static auto* queue = new CallQueue;  // never destroyed: calls may complete during exit
    return *queue;
  }
  ::grpc::CompletionQueue* cq() { return &cq_; }

 private:
  CallQueue() {
    grpc_init();
    std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        auto* fn = static_cast<std::function<void()>*>(tag);
        (*fn)();
        delete fn;
      }
    }).detach();
  }
  ::grpc::CompletionQueue cq_;
};

// The server of this process behind `host:port`, when there is one.
LocalCall own_server(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  if (host != "localhost" && (ec || !(a.is_loopback() || a.is_unspecified()))) return {};
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return {};
  return in_process_service(static_cast<std::uint16_t>(number));
}

}  // namespace

asio::awaitable<Result<GlobalApiClient, std::string>> GlobalApiClient::connect(std::string address,
                                                                               std::chrono::milliseconds limit) {
  std::string host, port;
  if (!split_address(address, host, port)) co_return Err("invalid address " + address);
  // The service of this very process is reached without a socket: no connection per request,
  // no place at its door and nothing counted against loopback's share there.
  if (auto local = own_server(host, port)) {
    auto channel = std::make_shared<Channel>();
    channel->local = std::move(local);
    co_return GlobalApiClient(std::move(channel));
  }
  // A service of another process (the fakes of the tests): reached over TCP.
  // Reaching the listener first tells a stopped service from a failing call.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err(ec.message());
  asio::ip::tcp::socket probe(ex);
  asio::steady_timer timer(ex, limit);
  auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code e;
    co_await asio::async_connect(probe, endpoints, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  };
  auto wait = [&]() -> asio::awaitable<void> {
    boost::system::error_code e;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, e));
  };
  // On a strand: the two branches must not complete on two runtime threads together.
  auto r = co_await ostrivel::async::on_strand(attempt() || wait());
  if (r.index() == 1) co_return Err(std::string("connection timed out"));
  if (auto e = std::get<0>(r)) co_return Err(e.message());
  probe.close(ec);

  auto& queue = CallQueue::get();  // also keeps the gRPC library up between requests
  (void)queue;
  ::grpc::ChannelArguments args;
  // A channel of its own connection, closed with the channel, instead of the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = std::make_shared<Channel>();
  channel->channel = ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
  channel->stub = std::make_unique<::grpc::GenericStub>(channel->channel);
  co_return GlobalApiClient(std::move(channel));
}

asio::awaitable<Result<pb::Message, CallStatus>> GlobalApiClient::call(const pb::global::MethodDesc& method,
                                                                      const pb::Message& request,
                                                                      std::chrono::milliseconds limit) const {
  if (channel_->local) {
    const int index = GlobalApiHandler::find_method(std::string("/global.api/") + method.name);
    auto op = channel_->local(index, pb::encode(request), authorization_);
    // On a strand: the call and the deadline must not complete on two runtime threads together.
    auto done = co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(std::move(op), limit));
    if (!done) co_return Err(CallStatus{4, "Deadline Exceeded"});
    auto& r = *done;
    if (!r) co_return Err(std::move(r).error());
    auto decoded = pb::decode(*method.reply, *r);
    if (!decoded) co_return Err(CallStatus{kStatusInternal, decoded.error().to_string()});
    co_return std::move(*decoded);
  }
  auto pending = std::make_shared<PendingCall>();
  pending->ctx.set_deadline(std::chrono::system_clock::now() + limit);
  pending->ctx.set_wait_for_ready(true);
  if (!authorization_.empty()) pending->ctx.AddMetadata("authorization", authorization_);
  std::string bytes = pb::encode(request);
  ::grpc::Slice slice(bytes);
  pending->request = ::grpc::ByteBuffer(&slice, 1);
  auto channel = channel_;
  auto ex = co_await asio::this_coro::executor;
  // The call completes on the queue's thread; the result is handed to this coroutine's
  // executor, which the work guard keeps running until the hand-over is queued.
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto guard = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(ex);
    pending->reader = channel->stub->PrepareUnaryCall(&pending->ctx, std::string("/global.api/") + method.name,
                                                      pending->request, CallQueue::get().cq());
    pending->reader->StartCall();
    auto* done = new std::function<void()>([h, guard, pending, channel]() mutable {
      auto target = guard->get_executor();
      asio::post(target, [h = std::move(h)]() mutable { std::move (*h)(); });
      guard->reset();
    });
    pending->reader->Finish(&pending->reply, &pending->status, done);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);

  const auto& st = pending->status;
  if (!st.ok()) co_return Err(CallStatus{static_cast<int>(st.error_code()), st.error_message()});
  if (!pending->reply.Valid()) co_return Err(CallStatus{kStatusInternal, "Missing response message."});
  std::vector<::grpc::Slice> slices;
  std::string reply;
  if (pending->reply.Dump(&slices).ok())
    for (const auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  auto decoded = pb::decode(*method.reply, reply);
  if (!decoded) co_return Err(CallStatus{kStatusInternal, decoded.error().to_string()});
  co_return std::move(*decoded);
}

}  // namespace ostrivel::grpc::http_grpc_bridge
