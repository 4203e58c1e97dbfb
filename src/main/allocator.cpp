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

// Read by jemalloc at its first allocation; MALLOC_CONF in the environment still applies on top
// (MALLOC_CONF=stats_print:true prints the options in effect when the process exits).
const char* malloc_conf = "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0";
