#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/io.hpp"
#include "rtmp/session.hpp"
#include "../../flv/tests/fake_publisher.hpp"

namespace plugin_rtmp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

RtmpMessage command(const RtmpCommand& c) {
  RtmpMessage m;
  auto enc = c.encode();
  if (enc) m.payload = std::move(*enc);
  m.message_type = MessageTypeId::CommandAmf0;
  return m;
}

uint32_t be32(const Bytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

struct Reply {
  std::string name;
  double txn = 0;
  double stream_id = -1;    // a _result's first argument
  std::string code, text;  // an onStatus's code and description
  uint32_t msid = 0;
};

// The client's side: reads the next command reply, applying the server's chunk size on the way
// and passing over the other control messages.
asio::awaitable<Result<Reply, RtmpError>> next_reply(tcp::socket& s, InputBuffer& in, ChunkReader& reader) {
  for (;;) {
    auto m = co_await read_message(s, in, reader);
    if (!m) co_return Err{std::move(m).error()};
    if (m->message_type == MessageTypeId::SetChunkSize) {
      auto r = reader.set_chunk_size(be32(m->payload));
      if (!r) co_return Err{std::move(r).error()};
      continue;
    }
    if (m->message_type != MessageTypeId::CommandAmf0) continue;
    auto c = RtmpCommand::parse(m->payload.span());
    if (!c) co_return Err{std::move(c).error()};
    Reply r{c->name, c->transaction_id};
    r.msid = m->message_stream_id;
    if (!c->arguments.empty() && c->arguments[0].number()) r.stream_id = *c->arguments[0].number();
    if (c->status_info) {
      r.code = c->status_info->get_string("code");
      r.text = c->status_info->get_string("description");
    }
    co_return r;
  }
}

std::string long_name(int i) { return "cam" + std::to_string(i) + "_" + std::string(3000 + 97 * i, 'a' + i % 26); }

// A publisher behind a slow or full link: the session's replies no longer fit in the socket,
// so a flush sends what the kernel takes and leaves the rest to an asynchronous write. The
// client asks, without reading, for a stream and a publish (whose reply carries its long name)
// many times over, through buffers far smaller than the answers, then reads: every reply
// arrives whole, once and in order, and the session still answers the next request.
TEST(RtmpSessionReplies, RepliesTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
  constexpr int kRounds = 30;
  asio::io_context ctx;

  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  // Inherited by the accepted socket: the server's replies soon fill its send buffer.
  acceptor.set_option(asio::socket_base::send_buffer_size(4096));
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen();
  const uint16_t port = acceptor.local_endpoint().port();

  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  auto session = std::make_shared<RtmpSession>(streams, 1);
  bool session_ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        (void)co_await session->run(std::move(s));
        session_ended = true;
      },
      asio::detached);

  tcp::socket s(ctx);
  InputBuffer in;
  ChunkReader reader;
  ChunkWriter writer;
  writer.set_chunk_size(128);  // what the session reads until told otherwise
  std::vector<Reply> replies;
  std::string failure;
  bool after_ok = false;
  bool eof_clean = false;
  bool sent_all = false;
  bool client_done = false;
  auto send = [&](std::vector<uint8_t> out) -> asio::awaitable<void> {
    if (auto w = co_await write_all(s, out.data(), out.size()); !w) failure = "write: " + w.error().to_string();
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // However it ends, the session sees the connection go and everything stops.
        struct Closer {
          tcp::socket& s;
          ~Closer() {
            boost::system::error_code ec;
            s.close(ec);
          }
        } closer{s};
        s.open(tcp::v4());
        s.set_option(asio::socket_base::receive_buffer_size(4096));  // before connect: it sets the window
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        if (auto h = co_await client_handshake(s, in); !h) {
          failure = "handshake: " + h.error().to_string();
          co_return;
        }
        // connect (1), then createStream (2..) and publish rounds, all before reading any reply:
        // written on their own, as the session stops reading while its replies wait.
        std::vector<uint8_t> out;
        RtmpCommand connect;
        connect.name = "connect";
        connect.transaction_id = 1;
        AmfObject o;
        o.set("app", std::string("live"));
        connect.command_object = AmfValue(o);
        encode_rtmp_message(writer, out, command(connect), kCsidCommand);
        for (int i = 0; i < kRounds; ++i) {
          encode_rtmp_message(writer, out, command(RtmpCommand::create_stream(2.0 + i)), kCsidCommand);
          RtmpCommand publish;
          publish.name = "publish";
          publish.command_object = AmfValue(AmfNull{});
          publish.arguments.emplace_back(long_name(i));
          publish.arguments.emplace_back(std::string("live"));
          RtmpMessage m = command(publish);
          m.message_stream_id = static_cast<uint32_t>(i + 1);
          encode_rtmp_message(writer, out, m, kCsidCommand);
        }
        asio::co_spawn(
            ctx,
            [&, out = std::move(out)]() mutable -> asio::awaitable<void> {
              co_await send(std::move(out));
              sent_all = true;
            },
            asio::detached);
        // Let the session run into the full socket before anything is read.
        asio::steady_timer t(ctx, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        for (int i = 0; i < 1 + 2 * kRounds; ++i) {
          auto r = co_await next_reply(s, in, reader);
          if (!r) {
            failure = "reply " + std::to_string(i) + ": " + r.error().to_string();
            co_return;
          }
          replies.push_back(*r);
        }
        // Still serving: one more request gets the next stream.
        out.clear();
        encode_rtmp_message(writer, out, command(RtmpCommand::create_stream(9999)), kCsidCommand);
        co_await send(std::move(out));
        auto last = co_await next_reply(s, in, reader);
        after_ok = last && last->name == "_result" && last->txn == 9999 && last->stream_id == kRounds + 1;
        // Nothing else follows: no reply, or part of one, is sent twice.
        s.shutdown(tcp::socket::shutdown_send);
        auto extra = co_await next_reply(s, in, reader);
        eof_clean = !extra && extra.error().is_unexpected_eof() && in.size() == 0;
        if (extra) failure = "unexpected reply after the last: " + extra->name;
        client_done = true;
      },
      asio::detached);

  ctx.run_for(std::chrono::seconds(5));

  ASSERT_EQ(failure, "");
  ASSERT_TRUE(client_done) << "stalled after " << replies.size() << " replies";
  EXPECT_TRUE(sent_all);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(1 + 2 * kRounds));
  EXPECT_EQ(replies[0].name, "_result");
  EXPECT_EQ(replies[0].txn, 1);
  for (int i = 0; i < kRounds; ++i) {
    const Reply& created = replies[static_cast<std::size_t>(1 + 2 * i)];
    ASSERT_EQ(created.name, "_result") << "round " << i;
    ASSERT_EQ(created.txn, 2.0 + i) << "round " << i;
    ASSERT_EQ(created.stream_id, 1.0 + i) << "round " << i;
    const Reply& published = replies[static_cast<std::size_t>(2 + 2 * i)];
    ASSERT_EQ(published.name, "onStatus") << "round " << i;
    ASSERT_EQ(published.code, "NetStream.Publish.Start") << "round " << i;
    ASSERT_EQ(published.msid, static_cast<uint32_t>(i + 1)) << "round " << i;
    ASSERT_EQ(published.text, long_name(i) + " is now published.") << "round " << i;
  }
  EXPECT_TRUE(after_ok);
  EXPECT_TRUE(eof_clean);
  EXPECT_TRUE(session_ended);
  EXPECT_EQ(streams->published.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace plugin_rtmp
