#pragma once
// A plugin whose start spawns a server task that may fail afterwards (its own log line says so,
// and the process goes on) implements this beside `Plugin`, so that the status replies can show
// the failure from then on. Asked on any thread.
#include <optional>
#include <string>

namespace ostrivel::sdk {

class TaskFailureSource {
 public:
  virtual ~TaskFailureSource() = default;
  // Why the server task failed; nothing while it runs (or before it has run).
  virtual std::optional<std::string> task_failure() const = 0;
};

}  // namespace ostrivel::sdk
