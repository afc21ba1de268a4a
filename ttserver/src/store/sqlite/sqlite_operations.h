// The embedded store's operations beyond storing and answering queries: the reader's
// layout check, reading every event with one cursor, the integrity check and the
// pruning of old transactions.
#pragma once
#include <sqlite3.h>

#include <string>

#include "store/sqlite/sqlite_statement.h"
#include "ttstore/store.h"

namespace trelmon::tt {

// A reader's check of a file it opened: it holds this program's layout. Throws
// std::runtime_error (with SQLite's own words for a file that is not a database).
void checkSqliteLayout(sqlite3* db, const std::string& path);

// Columns 0 to 10 of a row "id, type, seconds, fraction, blocked, h_caller, v_caller,
// transaction_id, h_link, v_link, lists" of a block of the given layout into out, an
// event of flowId (the row's transaction's).
void readEventRow(Statement& s, int layout, const std::string& flowId, StoredEvent& out);

void sqliteForEachEvent(sqlite3* db, const EventFilter& filter, const EventSink& each);
CheckReport sqliteCheck(sqlite3* db);
PruneStep sqlitePruneStep(sqlite3* db, uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions);

}  // namespace trelmon::tt
