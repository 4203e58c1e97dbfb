#pragma once
// Source of environment variables. The process environment by default; tests
// inject their own.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace ostrivel::config {

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // Every variable, in the order the environment lists them (raw bytes).
  virtual std::vector<std::pair<std::string, std::string>> entries() const = 0;
  virtual std::optional<std::string> get(std::string_view name) const = 0;

  // Whether `line` is said of this environment for the first time: a configuration is read many
  // times in one run (each plugin's start, each page, each save), and what its variables do to it
  // is written once. Bounded by the variables there are.
  bool first_time(std::string line) const;

 private:
  struct Said {
    std::mutex mu;
    std::set<std::string> lines;
  };
  std::shared_ptr<Said> said_ = std::make_shared<Said>();
};

// The real process environment (read afresh at each call).
std::shared_ptr<const EnvSource> process_env();

// A fixed list of variables; a later set of an existing name replaces its value in place.
class MapEnv final : public EnvSource {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<std::string, std::string>> vars);
  void set(std::string name, std::string value);
  std::vector<std::pair<std::string, std::string>> entries() const override { return vars_; }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// Variables whose bytes are not UTF-8 are treated as unset.
using ::ostrivel::base::is_valid_utf8;

}  // namespace ostrivel::config
