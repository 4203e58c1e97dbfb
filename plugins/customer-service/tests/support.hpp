#pragma once
// Test helpers: a private in-memory SQLite database behind the sdk's statement interface, and
// running a coroutine to its end on an io_context.
#include "sdk/testing/sqlite_database.hpp"

namespace cstest {

using SqliteDb = ostrivel::sdk::testing::SqliteDatabase;
using ostrivel::sdk::testing::run;

}  // namespace cstest
