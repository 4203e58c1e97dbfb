#pragma once
// The common body of a local device plugin (sound cards, cameras): the section it reads, the
// table of its devices by name, each device's task, the state, and the init/start/stop
// skeleton. A plugin fills in what is its own: reading its section, checking and admitting a
// device, making (and starting) a device's task, and what start and stop do with the devices.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/device/io.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::sdk {

// What does not depend on the plugin's types: the state and the lifecycle's log lines.
class DevicePluginCore : public Plugin {
 public:
  PluginMetadata metadata() const override { return texts_.metadata; }
  std::string_view name() const override { return texts_.metadata.name; }
  // Running while started; never blocks.
  PluginState state() const override;
  boost::asio::awaitable<PluginResult> start(async::CancellationToken token) override;
  boost::asio::awaitable<PluginResult> stop() override;

  void set_device_io(std::shared_ptr<DeviceIo> io) { io_ = std::move(io); }

  // `label` names the plugin in the lifecycle's lines ("ALSA"); `initializing` is init's first line.
  struct Texts {
    PluginMetadata metadata;
    std::string_view label;
    std::string_view initializing;
  };

 protected:
  DevicePluginCore(const Logger& log, Texts texts, std::shared_ptr<DeviceIo> io);

  // Init's body: `section` fetches the plugin's section (none when the server has none); an
  // unreadable one keeps the configuration there was.
  PluginResult initialize(std::shared_ptr<StreamManager> manager,
                          const std::function<std::optional<nlohmann::json>()>& section);
  // The section read and taken, or the reader's error.
  virtual std::optional<std::string> adopt_section(const nlohmann::json& section) = 0;
  // What start does with the devices (scan, add, start each), on start's executor.
  virtual void start_devices(const boost::asio::any_io_executor& ex) = 0;
  // What stop does with the devices.
  virtual boost::asio::awaitable<void> stop_devices() = 0;

  static codec::MediaError device_exists(const std::string& name);
  static codec::MediaError device_not_found(const std::string& name);

  const Logger& log_;
  Texts texts_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<StreamManager> stream_manager_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> running_{false};
};

// `Section` has `enable`; `Device` has `name`; `Extra` is what the plugin keeps with each device
// beside its configuration and its task.
template <typename Section, typename Device, typename Task, typename Extra = std::monostate>
class DevicePluginShell : public DevicePluginCore {
 public:
  bool is_enabled() const override { return config_.enable; }
  void set_config(Section c) { config_ = std::move(c); }
  const Section& config() const { return config_; }

  // Checked, admitted and entered without a task.
  PluginResult add_device(Device c) {
    if (auto v = validate_device(c); !v) return v;
    if (has_device(c.name)) return Err{device_exists(c.name)};
    if (auto a = admit_device(c); !a) return a;
    const auto name = c.name;
    {
      std::lock_guard lock(mu_);
      if (devices_.count(name)) return Err{device_exists(name)};
      auto extra = new_entry(c);
      devices_.emplace(name, Entry{c, nullptr, std::move(extra)});
    }
    device_added(c);
    return {};
  }

  // Makes and starts the device's task; a task still running is kept.
  PluginResult start_device(const std::string& name, const boost::asio::any_io_executor& ex) {
    auto e = entry(name);
    if (!e) return Err{device_not_found(name)};
    if (e->task && task_running(*e->task)) return {};
    auto task = make_task(*e, ex);
    if (!task) return Err{task.error()};
    {
      std::lock_guard lock(mu_);
      if (auto it = devices_.find(name); it != devices_.end()) it->second.task = std::move(task).value();
    }
    device_started(name);
    return {};
  }

  std::vector<std::string> device_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(devices_.size());
    for (const auto& [k, v] : devices_) out.push_back(k);
    return out;
  }

  std::shared_ptr<Task> task(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : it->second.task;
  }

 protected:
  using SectionReader = Result<Section, std::string> (*)(const nlohmann::json&);
  DevicePluginShell(const Logger& log, Texts texts, SectionReader read, std::shared_ptr<DeviceIo> io)
      : DevicePluginCore(log, texts, std::move(io)), read_section_(read) {}

  struct Entry {
    Device config;
    std::shared_ptr<Task> task;
    Extra extra;
  };

  // The device's own checks, first failure first.
  virtual PluginResult validate_device(const Device& c) const = 0;
  // Checks against the server once the name is free.
  virtual PluginResult admit_device(const Device&) { return {}; }
  virtual Extra new_entry(const Device&) { return {}; }
  virtual void device_added(const Device&) {}
  // Whether start_device may keep the task there is.
  virtual bool task_running(const Task&) const { return false; }
  // The device's task, started on `ex`.
  virtual Result<std::shared_ptr<Task>, codec::MediaError> make_task(const Entry& e,
                                                                     const boost::asio::any_io_executor& ex) = 0;
  virtual void device_started(const std::string&) {}

  std::optional<std::string> adopt_section(const nlohmann::json& section) override {
    auto c = read_section_(section);
    if (!c) return c.error();
    config_ = std::move(c).value();
    return std::nullopt;
  }

  bool has_device(const std::string& name) const {
    std::lock_guard lock(mu_);
    return devices_.count(name) > 0;
  }
  std::optional<Entry> entry(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  // Every device with its task (none where it has none), for stopping them outside the guard.
  std::vector<std::pair<std::string, std::shared_ptr<Task>>> tasks() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::shared_ptr<Task>>> out;
    for (const auto& [name, e] : devices_) out.emplace_back(name, e.task);
    return out;
  }
  // The device's configuration with its task taken out of the table; none for an unknown name.
  std::optional<std::pair<Device, std::shared_ptr<Task>>> take_task(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return std::nullopt;
    return std::pair{it->second.config, std::move(it->second.task)};
  }
  void clear_devices() {
    std::lock_guard lock(mu_);
    devices_.clear();
  }

  Section config_;

 private:
  SectionReader read_section_;
  mutable std::mutex mu_;  // devices_; never held across a suspension
  std::map<std::string, Entry> devices_;
};

}  // namespace ostrivel::sdk
