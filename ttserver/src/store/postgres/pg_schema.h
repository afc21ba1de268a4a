// The PostgreSQL store's schema, and the steps that bring a database written by an
// earlier version to it.
#pragma once
#include <string>

#include "store/postgres/pg_connection.h"

namespace trelmon::tt::pg {

// The schema this program writes (ttserver_schema.version).
constexpr int kSchemaVersion = 5;

// Creates the schema, or upgrades an older one keeping every event (its id too), every
// mark and every bad frame, in one transaction that servers starting together take in
// turns. Throws std::runtime_error when the database holds a newer schema (left as it was).
void prepareSchema(Connection& c, const std::string& describe);

// A reader's check: the database holds this program's schema, which it never makes.
void checkSchema(Connection& c, const std::string& describe);

}  // namespace trelmon::tt::pg
