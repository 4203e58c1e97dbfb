#pragma once
// The test plugin's cases as the HTTP server's event stream (/test/sse/cases) reads them. The
// plugin installs its store here; without it the list is empty and nothing changes.
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async/watch.hpp"

namespace ostrivel::sdk {

class TestCaseSource {
 public:
  virtual ~TestCaseSource() = default;
  // The cases matching a filter query ("status=running&tags=a,b"), as a JSON array.
  virtual nlohmann::json list_json(std::optional<std::string_view> query) const = 0;
  // Wakes on every change after the call.
  virtual async::watch::Receiver<std::uint64_t> subscribe() const = 0;
};

// The process's source (installed once by the test plugin); none before that.
void set_test_case_source(std::shared_ptr<const TestCaseSource> source);
std::shared_ptr<const TestCaseSource> test_case_source();

}  // namespace ostrivel::sdk
