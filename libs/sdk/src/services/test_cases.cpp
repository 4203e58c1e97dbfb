/*
 * Keeps one process-wide source behind a mutex; a getter's shared_ptr keeps the source it got
 * alive even after another replaces it.
 */
#include "sdk/services/test_cases.hpp"

#include <mutex>

namespace ostrivel::sdk {
namespace {
std::mutex mu;
std::shared_ptr<const TestCaseSource>& slot() {
  static std::shared_ptr<const TestCaseSource> s;
  return s;
}
}  // namespace

void set_test_case_source(std::shared_ptr<const TestCaseSource> source) {
  std::lock_guard lock(mu);
  slot() = std::move(source);
}

std::shared_ptr<const TestCaseSource> test_case_source() {
  std::lock_guard lock(mu);
  return slot();
}

}  // namespace ostrivel::sdk
