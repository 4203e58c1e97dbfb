/*
 * Stores shared services in an EngineContext under a type and looks them up again, with weak
 * pointers showing who still owns them. A lookup that finds nothing gives null, and inserting
 * under a type already present hands the earlier service back to the caller.
 */
#include <gtest/gtest.h>

#include <memory>

#include "sdk/engine_context.hpp"

namespace ostrivel::sdk {
namespace {

struct Recorder {
  int id;
};
struct Rooms {
  virtual ~Rooms() = default;
};
struct RoomsImpl : Rooms {};

TEST(EngineContextLookup, EmptyContextFindsNothing) {
  EngineContext ctx;
  EXPECT_EQ(ctx.get<Recorder>(), nullptr);
  EXPECT_EQ(ctx.recording_db(), nullptr);
  EXPECT_EQ(ctx.service_registry(), nullptr);
  EXPECT_EQ(ctx.room_service(), nullptr);
  EXPECT_EQ(ctx.db_pool(), nullptr);
  EXPECT_EQ(ctx.live_service_a(), nullptr);
  EXPECT_EQ(ctx.live_service_b(), nullptr);
}

TEST(EngineContextLookup, InsertReplacesAndReturnsPrevious) {
  EngineContext ctx;
  auto first = std::make_shared<Recorder>(Recorder{1});
  std::weak_ptr<Recorder> first_weak = first;
  EXPECT_EQ(ctx.insert<Recorder>(std::move(first)), nullptr);
  auto prev = ctx.insert<Recorder>(std::make_shared<Recorder>(Recorder{2}));
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(prev->id, 1);
  EXPECT_EQ(ctx.get<Recorder>()->id, 2);
  // The first pointer was moved into the context, so prev is now its last owner; a reference kept
  // inside the context would leave first_weak alive.
  prev.reset();
  EXPECT_TRUE(first_weak.expired());
  EXPECT_EQ(ctx.size(), 1u);
}

TEST(EngineContextLookup, KeyedByTheNamedType) {
  EngineContext ctx;
  ctx.insert<Rooms>(std::make_shared<RoomsImpl>());
  EXPECT_NE(ctx.get<Rooms>(), nullptr);
  EXPECT_EQ(ctx.get<RoomsImpl>(), nullptr);  // exact type only
  EXPECT_EQ(ctx.get<Recorder>(), nullptr);
}

TEST(EngineContextLookup, CopiesShareServicesNotTheMap) {
  auto rooms = std::make_shared<RoomsImpl>();
  std::weak_ptr<Rooms> weak = rooms;
  EngineContext a;
  a.insert<Rooms>(rooms);
  EngineContext b = a;
  EngineContext c;
  c.insert<Rooms>(rooms);
  // From here on only the contexts own the object, which lets the weak pointer tell when the last
  // of them lets go.
  rooms.reset();
  EXPECT_EQ(a.get<Rooms>(), b.get<Rooms>());
  EXPECT_EQ(a.get<Rooms>(), c.get<Rooms>());
  b.insert<Recorder>(std::make_shared<Recorder>(Recorder{3}));
  EXPECT_EQ(a.get<Recorder>(), nullptr);
  a = EngineContext();
  b = EngineContext();
  // c got the service by its own insert, so emptying a and b must not destroy it.
  EXPECT_FALSE(weak.expired());
  c = EngineContext();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ostrivel::sdk
