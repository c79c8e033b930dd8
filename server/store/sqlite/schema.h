// The database's schema, brought up to date in one place.
#pragma once

#include "sqlite/sqlite_db.h"

namespace wreckyard::sqlite {

// Applies every migration past the database's user_version, each in its own
// transaction. Throws if the database is newer than this program.
void Migrate(Connection& connection);

}  // namespace wreckyard::sqlite
