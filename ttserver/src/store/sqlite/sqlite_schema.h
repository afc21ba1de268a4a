// The layout of the embedded store's file and the steps that bring an older file to it.
#pragma once
#include <sqlite3.h>

namespace trelmon::tt {

// The layout this program gives a new file (PRAGMA user_version). A file of layout 3
// is read and written as it is (block_rows.h has the difference); older ones are
// upgraded to 3.
constexpr int kSqliteSchemaVersion = 4;

// A file's layout (PRAGMA user_version).
int storedLayout(sqlite3* db);

// Creates the tables of an empty file (a head: no random-key index), inside the
// caller's transaction.
void createSqliteTables(sqlite3* db);

// The keys a sealed block has and a head lacks: the FlowID unique, and the links
// found by identifier (an index over the head's links, or the key of a block keyed
// before). addSealKeys makes the missing ones in bulk, inside the caller's
// transaction; hasSealKeys says whether they are all there.
bool hasSealKeys(sqlite3* db);
void addSealKeys(sqlite3* db);

// Whether a block's links are keyed by identifier, as earlier versions made them (in a
// sealed block, and in a head a writer then upserts its link rows), or are a plain
// table (a head of this version appends; its seal indexes them).
bool hasRandomKeys(sqlite3* db);

// Creates the tables of a new file, or upgrades one older than layout 3 to layout 3
// keeping every event, in one transaction. Throws std::runtime_error when the file holds a newer layout
// or the upgrade fails (the file is then left as it was).
void prepareSqliteSchema(sqlite3* db);

}  // namespace trelmon::tt
