/*
 * Runs the schema and configuration migrations against real SQLite files, each in its own
 * temporary directory, and checks the result with plain SQL. The main-schema tests open a pool,
 * apply all or some of the migrations, write rows through exec and read them back through count.
 * Several open the same file twice or migrate it twice, because a restart must neither repeat the
 * seed nor overwrite what is stored. The last tests cover the separate configuration store, the
 * process-wide pool, error texts and the mapping of settings to pool options.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/migrate.hpp"
#include "db/schema.hpp"
#include "db/seed.hpp"
#include "test_util.hpp"

using namespace ostrivel::db;
using ostrivel::Result;

namespace {

// Seed values for the migrations: a ready-made hash spares a bcrypt run for each test, and a fixed
// key for room 100001 can be looked up later. The hash has to keep its bcrypt form, since
// seed_parameters refuses other text and there would be no result to dereference.
NamedParams params() {
  SeedSettings s;
  s.admin_password_hash = "$2b$10$abcdefghijklmnopqrstuuRZ5pVGY2O0mSXB0J6gq0p3DRCS6Yv2C";
  s.stream_keys = {{"100001", "key1key1key1k1"}};
  return *seed_parameters(s);
}

// Connects and applies every migration with the same seed values each time. Calling it twice with
// one TempDir opens the same file again, which is how a restart is imitated. Declare the TempDir
// before the pool, so that the pool reference is dropped before the directory is removed.
std::shared_ptr<DbPool> open_migrated(const test_support::TempDir& dir) {
  DbSettings s;
  s.dsn = dir.dsn();
  s.max_open_conns = 4;
  s.max_idle_conns = 1;
  auto pool = connect_database(s);
  EXPECT_TRUE(pool) << pool.error().message;
  auto r = run_migrations(*pool, params());
  EXPECT_TRUE(r) << r.error().message;
  return *pool;
}

// Takes a query that succeeds and yields an integer, because the result is dereferenced directly.
// Statements that a test expects to be refused go through exec.
std::int64_t count(const std::shared_ptr<DbPool>& pool, const std::string& sql) {
  return *pool->run_blocking([&](Connection& c) { return c.query_int(sql); });
}

// Hands the Result back untouched, so a test can expect a constraint to refuse the statement as
// well as expect success.
Result<std::int64_t, DbError> exec(const std::shared_ptr<DbPool>& pool, const std::string& sql) {
  return pool->run_blocking([&](Connection& c) { return c.execute(sql); });
}

}  // namespace

TEST(Schema, EveryTableExistsAfterMigration) {
  test_support::TempDir dir;
  auto pool = open_migrated(dir);
  for (auto t : main_schema_tables()) {
    EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + std::string(t) + "'"), 1)
        << t;
  }
  // The loop follows whatever the list contains, so the fixed size is what notices a table added
  // to or dropped from the list itself.
  EXPECT_EQ(main_schema_tables().size(), 25u);
  // The bookkeeping table holds one row per applied migration, so a new migration changes this
  // number.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM " + std::string(kMigrationsTable)), 4);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM " + std::string(kMigrationsTable) +
                            " WHERE version IN (20260304000000, 20260304000001) AND success"),
            2);
}

TEST(Schema, SeedRowsOnceAcrossRestarts) {
  // Declared outside the inner block, so the file survives the first pool and the second open
  // finds the earlier data.
  test_support::TempDir dir;
  {
    auto pool = open_migrated(dir);
    // A deleted seed row acts as a probe: if the second start ran the seed again, the row would
    // come back.
    ASSERT_TRUE(exec(pool, "DELETE FROM robots WHERE id='robot_002'"));
  }
  auto pool = open_migrated(dir);  // a second start-up applies nothing
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM app_users WHERE status='active'"), 8);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM live_rooms WHERE status='Preparing'"), 4);
  // One robot is left, so the row deleted before the restart was not inserted again.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM robots"), 1);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM users WHERE username='admin' AND role='admin'"), 1);
  // Room 100001 carries the key handed in by params(), which shows that the parameter reached the
  // seed statement.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM live_rooms WHERE id='100001' AND stream_key='key1key1key1k1'"), 1);
  // The configured key is 14 characters long, and so are the keys generated for the other three
  // rooms.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM live_rooms WHERE length(stream_key)=14"), 4);
  // Rooms hold their own copy of the host's name and avatar. The join counts a room only when both
  // copies equal the user's values; a NULL avatar would not compare equal and would drop the room
  // from the count.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM live_rooms r JOIN app_users u ON u.user_id=r.host_id "
                        "WHERE r.host_name=u.username AND r.host_avatar=u.avatar"),
            4);
}

TEST(Schema, SeedKeepsRowsThatAlreadyExist) {
  test_support::TempDir dir;
  DbSettings s;
  s.dsn = dir.dsn();
  s.max_open_conns = 2;
  s.max_idle_conns = 0;
  auto pool = *connect_database(s);
  // Stops after the first migration, when app_users exists but the seed has not run, so that a row
  // can be placed in the seed's way.
  ASSERT_TRUE(pool->run_blocking([](Connection& c) {
    return apply_migrations(c, {database_migrations()[0]});
  }));
  ASSERT_TRUE(exec(pool, "INSERT INTO app_users(user_id, username) VALUES ('user_001', 'mine')"));
  ASSERT_TRUE(run_migrations(pool, params()));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM app_users WHERE user_id='user_001' AND username='mine'"), 1);
  // The total is still eight with 'mine' among them: the seed skipped user_001 and added the seven
  // others instead of failing on the duplicate id.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM app_users"), 8);
}

TEST(Schema, RecordingsOfAnOlderDatabaseKeepTheirRowsAndReadAsCompleted) {
  test_support::TempDir dir;
  DbSettings s;
  s.dsn = dir.dsn();
  s.max_idle_conns = 0;
  auto pool = *connect_database(s);
  // A database of the release before the recording status.
  const auto& all = database_migrations();
  ASSERT_TRUE(pool->run_blocking([&](Connection& c) {
    return apply_migrations(c, {all[0], all[1], all[2]}, params());
  }));
  // The row is written without a status, as the table stands after three migrations. The remaining
  // migration work must then make it read as 'completed' with a NULL error while path and size
  // stay as they were.
  ASSERT_TRUE(exec(pool, "INSERT INTO record_streams (start_time, filename, type, file_path, stream_path, file_size) "
                         "VALUES ('1', 'a.flv', 'flv', '/r/a.flv', 'live/a', 42)"));
  ASSERT_TRUE(run_migrations(pool, params()));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM record_streams WHERE stream_path = 'live/a' AND file_size = 42 AND "
                        "status = 'completed' AND error IS NULL"),
            1);
  // Running the migrations again changes nothing.
  ASSERT_TRUE(run_migrations(pool, params()));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM record_streams"), 1);
}

// A database may already hold a table that the migrations also create. The additional column marks
// the existing table: if it were dropped and created anew, 'extra' would be gone.
TEST(Schema, ExistingTableIsKept) {
  test_support::TempDir dir;
  DbSettings s;
  s.dsn = dir.dsn();
  s.max_idle_conns = 0;
  auto pool = *connect_database(s);
  ASSERT_TRUE(exec(pool, "CREATE TABLE cs_sessions (id TEXT PRIMARY KEY, title TEXT, customer_id TEXT, customer_name TEXT, "
                         "agent_id TEXT, agent_name TEXT, status TEXT, duration_secs INTEGER, created_at TEXT, "
                         "started_at TEXT, ended_at TEXT, extra TEXT)"));
  ASSERT_TRUE(run_migrations(pool, params()));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM pragma_table_info('cs_sessions') WHERE name='extra'"), 1);
  // The migration also has to carry on past the existing table and create the others.
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name='gb28181_devices'"), 1);
}

// Each case inserts a row that leaves out the columns under test, then counts the rows that carry
// the expected defaults. All cases share one database, so a check without a key in its WHERE
// clause relies on no other row matching it.
TEST(Schema, ColumnDefaults) {
  test_support::TempDir dir;
  auto pool = open_migrated(dir);
  // insert must name every column that has no default; check must count exactly one row
  // afterwards. In the LIKE pattern for created_at each underscore stands for one character, so a
  // value such as 2026-03-04 05:06:07 fits and one with a 'T' in the middle does not.
  struct Case { const char* insert; const char* check; };
  for (auto c : {
           Case{"INSERT INTO users(username, password) VALUES ('u','p')", "SELECT COUNT(*) FROM users WHERE username='u' AND role='user' AND created_at LIKE '____-__-__ __:__:__'"},
           Case{"INSERT INTO app_users(user_id, username) VALUES ('x','x')", "SELECT COUNT(*) FROM app_users WHERE user_id='x' AND status='active'"},
           Case{"INSERT INTO live_rooms(id,title,host_id,host_name,stream_id) VALUES ('r','t','h','n','s')", "SELECT COUNT(*) FROM live_rooms WHERE id='r' AND status='Preparing' AND stream_key=''"},
           Case{"INSERT INTO cs_sessions(id, customer_id) VALUES ('c','c')", "SELECT COUNT(*) FROM cs_sessions WHERE status='Waiting'"},
           Case{"INSERT INTO gb28181_devices(device_id, registered_at, last_heartbeat, created_at, updated_at) VALUES ('d','a','b','c','d')", "SELECT COUNT(*) FROM gb28181_devices WHERE status='registering' AND port=5060"},
           Case{"INSERT INTO onvif_devices(ip) VALUES ('1.2.3.4')", "SELECT COUNT(*) FROM onvif_devices WHERE port=80 AND status='unknown'"},
           Case{"INSERT INTO report_room_sessions(session_id, room_id, started_at) VALUES ('s','r',1)", "SELECT COUNT(*) FROM report_room_sessions WHERE room_type='basic' AND ended_at=0"},
           Case{"INSERT INTO report_heartbeats(room_id, user_id, timestamp_ms) VALUES ('r','u',1)", "SELECT COUNT(*) FROM report_heartbeats WHERE events_json='[]'"},
       }) {
    // A refused insert ends the test here, since the count after it would say nothing about
    // defaults.
    ASSERT_TRUE(exec(pool, c.insert)) << c.insert;
    EXPECT_EQ(count(pool, c.check), 1) << c.check;
  }
}

// Each rule is tried from both sides: a first statement that must pass and a second that must
// fail. The order matters, because later statements build on rows left by earlier ones.
TEST(Schema, Constraints) {
  test_support::TempDir dir;
  auto pool = open_migrated(dir);
  // Partial unique indexes: one active mute / ban per user and room.
  ASSERT_TRUE(exec(pool, "INSERT INTO room_mutes(room_id,user_id,muted_by) VALUES ('r','u','h')"));
  EXPECT_FALSE(exec(pool, "INSERT INTO room_mutes(room_id,user_id,muted_by) VALUES ('r','u','h')"));
  // Setting revoked_at takes the row out of the partial index, so the same user can be muted in
  // the same room again while the old row stays as history.
  ASSERT_TRUE(exec(pool, "UPDATE room_mutes SET revoked_at=CURRENT_TIMESTAMP"));
  EXPECT_TRUE(exec(pool, "INSERT INTO room_mutes(room_id,user_id,muted_by) VALUES ('r','u','h')"));
  ASSERT_TRUE(exec(pool, "INSERT INTO room_bans(room_id,user_id,banned_by) VALUES ('r','u','h')"));
  EXPECT_FALSE(exec(pool, "INSERT INTO room_bans(room_id,user_id,banned_by) VALUES ('r','u','h')"));
  // Leave-report de-duplication and the daily marker key.
  ASSERT_TRUE(exec(pool, "INSERT INTO report_leave_rooms(room_id,user_id,start_time,data) VALUES ('r','u',5,'{}')"));
  // The same room, user and start time arrive a second time, as when a client repeats its report,
  // and the index refuses the copy.
  EXPECT_FALSE(exec(pool, "INSERT INTO report_leave_rooms(room_id,user_id,start_time,data) VALUES ('r','u',5,'{}')"));
  ASSERT_TRUE(exec(pool, "INSERT INTO report_live_daily_room_seen(date_key,room_id) VALUES ('d','r')"));
  EXPECT_FALSE(exec(pool, "INSERT INTO report_live_daily_room_seen(date_key,room_id) VALUES ('d','r')"));
  // Foreign keys without cascade.
  ASSERT_TRUE(exec(pool, "INSERT INTO report_heartbeats(id, room_id, user_id, timestamp_ms) VALUES (7,'r','u',1)"));
  ASSERT_TRUE(exec(pool, "INSERT INTO report_heartbeat_downstream(heartbeat_id, remote_user_id) VALUES (7,'x')"));
  // Heartbeat 7 exists and 8 does not. SQLite checks this only on connections with foreign keys
  // switched on, so the refusal also shows that the pool's connections enforce them.
  EXPECT_FALSE(exec(pool, "INSERT INTO report_heartbeat_downstream(heartbeat_id, remote_user_id) VALUES (8,'x')"));
  // The downstream row still points at heartbeat 7. With a cascade the delete would succeed and
  // take that row along; here it has to fail.
  EXPECT_FALSE(exec(pool, "DELETE FROM report_heartbeats WHERE id=7"));
  ASSERT_TRUE(exec(pool, "INSERT INTO record_streams(id,start_time,filename,type,file_path,stream_path) VALUES (3,'t','f','flv','p','s')"));
  ASSERT_TRUE(exec(pool, "INSERT INTO event_record_streams(record_stream_id,event_type,event_level) VALUES (3,'e','l')"));
  // The event row holds recording 3 in the same way, so the recording cannot go first.
  EXPECT_FALSE(exec(pool, "DELETE FROM record_streams WHERE id=3"));
  // Auto-increment ids are never reused.
  ASSERT_TRUE(exec(pool, "DELETE FROM users WHERE username='test'"));
  ASSERT_TRUE(exec(pool, "INSERT INTO users(username,password) VALUES ('n','p')"));
  // Two users are seeded, so the next id is 3. Without AUTOINCREMENT SQLite takes the largest id
  // present plus one, which would give 2 again if the deleted row had held it.
  EXPECT_EQ(count(pool, "SELECT id FROM users WHERE username='n'"), 3);
}

// Opens the same store twice with edits in between. Unlike the main seed, which runs once, the
// example rows are considered again at each open, so rows already present have to be left alone.
TEST(ConfigStore, TablesAndExampleRowsAreIdempotent) {
  test_support::TempDir dir;
  {
    auto store = open_config_store(dir.dsn());
    ASSERT_TRUE(store) << store.error().message;
    auto& p = *store;
    for (auto t : config_store_tables())
      EXPECT_EQ(count(p, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + std::string(t) + "'"), 1);
    EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_categories"), 5);
    EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_items WHERE environment='default' AND status=1 AND version=1"), 10);
    EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_items WHERE config_key='system.log.level' AND tags='[\"日志\", \"系统\"]'"), 1);
    // Three kinds of edit precede the second open: a changed value, a soft delete that only sets
    // deleted_at, and a real delete.
    ASSERT_TRUE(exec(p, "UPDATE config_items SET config_value='debug' WHERE config_key='system.log.level'"));
    ASSERT_TRUE(exec(p, "UPDATE config_items SET deleted_at=CURRENT_TIMESTAMP WHERE config_key='system.cache.ttl'"));
    ASSERT_TRUE(exec(p, "DELETE FROM config_items WHERE config_key='feature.beta.feature_a'"));
  }
  auto p = *open_config_store(dir.dsn());
  // With ten rows before, the real delete leaves nine, so a total of ten needs that row to be
  // inserted again. The soft-deleted row still occupies its key and is not doubled.
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_items"), 10);
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_items WHERE config_key='system.log.level' AND config_value='debug'"), 1);
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_items WHERE config_key='system.cache.ttl' AND deleted_at IS NOT NULL"), 1);
  // Versions cascade with their item; node status is unique per item and node.
  ASSERT_TRUE(exec(p, "INSERT INTO config_versions(config_id, version, change_type) VALUES (1, 1, 'CREATE')"));
  // Item 1 already has a version 1; a different change_type does not make the pair distinct.
  EXPECT_FALSE(exec(p, "INSERT INTO config_versions(config_id, version, change_type) VALUES (1, 1, 'UPDATE')"));
  ASSERT_TRUE(exec(p, "INSERT INTO config_node_status(config_id, node_id) VALUES (1, 'n')"));
  EXPECT_FALSE(exec(p, "INSERT INTO config_node_status(config_id, node_id) VALUES (1, 'n')"));
  // Clears the node status first, so that the version row is what hangs on item 1 when the item is
  // deleted.
  ASSERT_TRUE(exec(p, "DELETE FROM config_node_status"));
  ASSERT_TRUE(exec(p, "DELETE FROM config_items WHERE id=1"));
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM config_versions"), 0);
}

TEST(ConfigStore, OpenFailureText) {
  test_support::TempDir dir;
  // mode=rwc lets SQLite create the file but not its parent directory, so the open fails. Only the
  // start of the message is compared: rfind with position 0 returns 0 exactly when the text begins
  // with it.
  auto r = open_config_store("sqlite:" + dir.file("missing/x.db") + "?mode=rwc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("数据库错误: 打开数据库失败: ", 0), 0u) << r.error().message;
}

// The global pool belongs to the whole process and another test may have set it earlier, so the
// first result is not asserted. Whichever pool came first, b arrives too late and must be refused.
TEST(GlobalPool, IsSetOnce) {
  test_support::TempDir dir;
  auto a = *DbPool::open(dir.dsn("a.db"), PoolOptions{});
  auto b = *DbPool::open(dir.dsn("b.db"), PoolOptions{});
  bool first = set_global_db_pool(a);
  EXPECT_FALSE(set_global_db_pool(b));
  if (first) {
    EXPECT_EQ(global_db_pool(), a);
  }
}

TEST(ConnectDatabase, ErrorTexts) {
  DbSettings s;
  s.dsn = "mysql://root:pw@127.0.0.1/db";
  auto r = connect_database(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("configuration error: Failed to connect to database: ", 0), 0u);
  // The DSN contains a password, and the error text must not repeat it.
  EXPECT_EQ(r.error().message.find("pw"), std::string::npos);
}

// The idle setting becomes min_connections, which cannot exceed max_connections: 50 idle with 10
// open gives 10 for both.
TEST(MainPoolOptions, IdleCappedAtOpen) {
  DbSettings s;
  s.max_open_conns = 10;
  s.max_idle_conns = 50;
  auto o = main_pool_options(s);
  EXPECT_EQ(o.max_connections, 10u);
  EXPECT_EQ(o.min_connections, 10u);
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(300));
}
