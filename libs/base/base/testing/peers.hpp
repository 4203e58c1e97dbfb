#pragma once
// Test helper for unit tests that drive an outside program (a peer: python3-grpcio, sipp, nginx,
// ffmpeg). Without the peer the test is skipped, and CTest reports it as skipped; with CI=true it
// fails instead, since CI installs every peer (scripts/install-deps.sh) and a missing one is a
// broken set-up, not a pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ostrivel::testing {

inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace ostrivel::testing

// OSTRIVEL_SKIP_WITHOUT_PEER(reason): ends the test as skipped, or as failed under CI=true.
#define OSTRIVEL_SKIP_WITHOUT_PEER(reason)                                                  \
  do {                                                                                       \
    if (::ostrivel::testing::peers_required()) {                                             \
      GTEST_FAIL() << "peer missing, and CI=true requires every peer: " << (reason);         \
    } else {                                                                                 \
      GTEST_SKIP() << (reason);                                                              \
    }                                                                                        \
  } while (0)
