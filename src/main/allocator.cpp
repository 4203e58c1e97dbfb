// The server's allocator settings, linked into the server binary only: the unit tests and the
// sanitizer builds keep their own allocator (the sanitizers replace malloc themselves).
//
// glibc keeps what a flood of connections freed: its arenas hold the pages, scattered with a few
// live blocks, and the process stays hundreds of MB above where it started long after the peers
// have left. jemalloc's background thread hands dirty pages back to the system once they have
// been unused for dirty_decay_ms, with no call from the code that freed them; muzzy_decay_ms:0
// releases them outright (MADV_DONTNEED) rather than leaving them to the kernel's discretion, so
// RSS shows what the process really holds.
#include <jemalloc/jemalloc.h>

#include "base/async/fault.hpp"

// Read by jemalloc at its first allocation; MALLOC_CONF in the environment still applies on top
// (MALLOC_CONF=stats_print:true prints the options in effect when the process exits).
//
// oversize_threshold: blocks of 1 MiB and more (a message or a picture in assembly, grown by
// doubling) come from jemalloc's arena for large blocks, which hands their pages back as they are
// freed: clients that begin such units and are refused, or reconnect, at once would otherwise
// leave the freed steps of their growth resident for the decay time, past what the budget of
// units in assembly lets them hold.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0,oversize_threshold:1048576";

namespace {

// A thread's cache keeps the blocks it freed for its next allocations, and is trimmed only as the
// thread allocates again: an event loop that went quiet after a load would hold tens of MB of
// them for good, and the pages under them could never be given back. Flushed, they return to
// their arenas, whose emptied pages the background thread then hands back.
void flush_thread_cache() noexcept { mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

[[maybe_unused]] const bool kIdleHookSet = [] {
  ostrivel::async::set_loop_idle_hook(&flush_thread_cache);
  return true;
}();

}  // namespace
