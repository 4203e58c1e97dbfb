#pragma once
// Test helper: collects the log lines written while it lives.
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every captured line as "<level> <module>: <message>".
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  std::size_t count(std::string_view needle) const;
};

}  // namespace ostrivel::testing
