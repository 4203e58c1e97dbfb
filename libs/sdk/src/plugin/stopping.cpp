/*
 * Holds one process-wide stop flag; the release store pairs with the acquire load, so a thread
 * that sees true also sees what was written before it.
 */
#include "sdk/plugin/stopping.hpp"

#include <atomic>

namespace ostrivel::sdk {
namespace {
std::atomic<bool> g_stopping{false};
}  // namespace

bool server_stopping() noexcept { return g_stopping.load(std::memory_order_acquire); }

void begin_server_stop() noexcept { g_stopping.store(true, std::memory_order_release); }

namespace testing {
void clear_server_stop() noexcept { g_stopping.store(false, std::memory_order_release); }
}  // namespace testing

}  // namespace ostrivel::sdk
