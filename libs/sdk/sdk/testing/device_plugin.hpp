#pragma once
// What the tests of the local device plugins share: an io_context with a thread of its own (the
// devices' tasks keep running while a test waits), and the check of a plugin's section reader
// over section texts as the server hands them over (YAML text, then JSON).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "yaml/json.hpp"
#include "yaml/value.hpp"

namespace ostrivel::sdk::testing {

struct ThreadedRuntime {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~ThreadedRuntime() {
    work.reset();
    t.join();
  }
  // Spawns `a` on the thread and waits for its result.
  template <typename A>
  auto run(A a) {
    return boost::asio::co_spawn(io, std::move(a), boost::asio::use_future).get();
  }
};

// Each case is a section text and a piece of the reader's error, "" for a text that reads.
template <typename Reader, typename Cases>
void expect_section_texts(Reader reader, const Cases& cases) {
  auto read = [&](const char* text) -> std::string {
    auto v = ostrivel::yaml::parse(text);
    if (!v) return v.error().message;
    auto c = reader(*ostrivel::yaml::to_json(*v));
    return c ? "" : c.error();
  };
  for (const auto& [text, want] : cases) {
    const auto got = read(text);
    if (!*want) EXPECT_EQ(got, "") << text;
    else EXPECT_NE(got.find(want), std::string::npos) << text << ": " << got;
  }
}

}  // namespace ostrivel::sdk::testing
