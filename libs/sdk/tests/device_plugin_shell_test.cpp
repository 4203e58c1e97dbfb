/*
 * Exercises the DevicePluginShell base class through a small subclass whose jobs are plain flags,
 * so no real device is needed. A JSON boolean stands in for the configuration section and always
 * yields the same two devices, one of which fails to start. The subclass's hooks append to a log,
 * and the tests compare that log, the plugin state and the task table with what each step should
 * leave behind. One test walks the whole lifecycle on an io_context; the other calls the table
 * functions directly, without init or start.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "sdk/device/plugin_shell.hpp"
#include "sdk/testing/run.hpp"

namespace ostrivel::sdk {
namespace {

namespace asio = boost::asio;
const Logger kLog{"sdk::device_plugin_shell_test"};

struct Dev {
  std::string name;
  bool broken = false;
};
struct Sec {
  bool enable = false;
  std::vector<Dev> devices;
};
struct Job {
  bool running = true;
  bool stopped = false;
};

// The boolean becomes only the enable flag. Device "a" keeps the default broken = false, while "b"
// sets it, so every readable section carries one device that starts and one that fails.
Result<Sec, std::string> read_sec(const nlohmann::json& j) {
  if (!j.is_boolean()) return Err{std::string("not a switch")};
  return Sec{j.get<bool>(), {{"a"}, {"b", true}}};
}

// A plugin that starts a job per device (none for a broken one) and stops each at stop.
class Shell final : public DevicePluginShell<Sec, Dev, Job, int> {
 public:
  Shell()
      : DevicePluginShell(kLog, {{"shell", "1", "test", "test"}, "SHELL", "Shell initializing"}, read_sec, nullptr) {}
  asio::awaitable<PluginResult> init(std::shared_ptr<StreamManager> m, std::shared_ptr<config::ConfigLoader>) override {
    // The lambda captures this and reads section when called, so a test can assign a new section
    // and run init again on the same shell.
    co_return initialize(std::move(m), [this] { return section; });
  }
  std::optional<nlohmann::json> section;
  std::vector<std::string> log;
  int entries = 0;

 protected:
  PluginResult validate_device(const Dev& d) const override {
    if (d.name.empty()) return Err{codec::MediaError::config("empty")};
    return {};
  }
  int new_entry(const Dev&) override { return ++entries; }
  void device_added(const Dev& d) override { log.push_back("added " + d.name); }
  bool task_running(const Job& j) const override { return j.running; }
  Result<std::shared_ptr<Job>, codec::MediaError> make_task(const Entry& e, const asio::any_io_executor&) override {
    if (e.config.broken) return Err{codec::MediaError::internal("broken")};
    return std::make_shared<Job>();
  }
  void device_started(const std::string& name) override { log.push_back("started " + name); }
  // A failed start is dropped on purpose, so the broken "b" does not keep start from succeeding.
  void start_devices(const asio::any_io_executor& ex) override {
    for (const auto& d : config_.devices)
      if (add_device(d)) (void)start_device(d.name, ex);
  }
  asio::awaitable<void> stop_devices() override {
    // A device that was entered but never started has a null job here. It is still logged, which
    // is why the test expects "stopped b" without "started b".
    for (auto& [name, j] : tasks()) {
      if (j) j->stopped = true;
      log.push_back("stopped " + name);
    }
    co_return;
  }
};

TEST(DevicePluginShell, LifecycleStatesAndTheSection) {
  asio::io_context io;
  Shell s;
  EXPECT_EQ(s.name(), "shell");
  EXPECT_EQ(s.state(), PluginState::Created);
  s.section = nlohmann::json("no");  // unreadable: the configuration there was stays
  ASSERT_TRUE(testing::run(io, s.init(nullptr, nullptr)));
  EXPECT_FALSE(s.is_enabled());
  EXPECT_EQ(s.state(), PluginState::Disabled);
  s.section = nlohmann::json(true);
  ASSERT_TRUE(testing::run(io, s.init(nullptr, nullptr)));
  EXPECT_EQ(s.state(), PluginState::Initialized);

  ASSERT_TRUE(testing::run(io, s.start(async::CancellationToken{})));
  EXPECT_EQ(s.state(), PluginState::Running);
  EXPECT_EQ(s.device_names(), (std::vector<std::string>{"a", "b"}));
  // Holding the job here keeps it alive past stop, so its stopped flag can still be read.
  auto a = s.task("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(s.task("b"));  // its task failed: entered, not started
  ASSERT_TRUE(testing::run(io, s.start(async::CancellationToken{})));  // a second start does nothing
  ASSERT_TRUE(testing::run(io, s.stop()));
  EXPECT_TRUE(a->stopped);
  EXPECT_EQ(s.state(), PluginState::Stopped);
  EXPECT_EQ(s.log, (std::vector<std::string>{"added a", "started a", "added b", "stopped a", "stopped b"}));
  EXPECT_EQ(s.entries, 2);
}

TEST(DevicePluginShell, TableRefusalsAndARunningTaskKept) {
  asio::io_context io;
  Shell s;
  const auto ex = io.get_executor();
  // The rows share one shell and depend on their order: the second "a" is refused only because the
  // first was added.
  const struct {
    const char* name;
    const char* error;  // "" for added
  } adds[] = {{"a", ""}, {"a", "Device 'a' already exists"}, {"", "empty"}};
  for (const auto& c : adds) {
    auto r = s.add_device(Dev{c.name});
    if (!*c.error) EXPECT_TRUE(r) << c.name;
    else EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  auto missing = s.start_device("x", ex);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Device 'x' not found"), std::string::npos);

  ASSERT_TRUE(s.start_device("a", ex));
  // Keeping this pointer also keeps the old job allocated, so a replacement cannot reuse its
  // address and the comparisons below are reliable.
  auto first = s.task("a");
  ASSERT_TRUE(s.start_device("a", ex));
  EXPECT_EQ(s.task("a"), first);  // still running: kept
  first->running = false;
  ASSERT_TRUE(s.start_device("a", ex));
  EXPECT_NE(s.task("a"), first);  // ended: replaced
}

}  // namespace
}  // namespace ostrivel::sdk
