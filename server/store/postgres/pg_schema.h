// The PostgreSQL schema, brought up to date in one place.
#pragma once

#include "postgres/pg_db.h"

namespace wreckyard::pg {

// Applies every migration past the database's version in one transaction,
// under an advisory lock so that servers starting together
// take turns. Throws if the database is newer than this program.
void Migrate(Connection& connection);

}  // namespace wreckyard::pg
