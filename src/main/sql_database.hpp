#pragma once
// The server database pool offered to plugins through the sdk's statement interface.
#include <memory>

#include "sdk/services/sql.hpp"

namespace ostrivel::db {
class DbPool;
}

namespace ostrivel::main_app {

std::shared_ptr<sdk::SqlDatabase> make_sql_database(std::shared_ptr<db::DbPool> pool);

}  // namespace ostrivel::main_app
