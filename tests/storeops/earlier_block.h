// A block file turned into what the previous version wrote: layout 3 (the lists in
// the common form, the vertical link whole), links keyed by identifier with one row
// per identifier and transaction (the earliest), and a rollback journal. Tests read
// such blocks beside this version's, and upgrade such single files.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_rows.h"

namespace trelmon::testing {

inline void execOn(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
}

// file must be a block of this version (layout 4) that no connection has open.
inline void makeEarlierVersionBlock(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  execOn(db, "BEGIN");
  struct Row {
    int64_t tx, id;
    std::string lists, flowId;
  };
  std::vector<Row> rows;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT e.tx, e.id, e.lists, t.flow_id FROM events e JOIN transactions t "
                                   "ON t.tx = e.tx", -1, &s, nullptr), SQLITE_OK);
  auto text = [&](int i) {
    const void* p = sqlite3_column_blob(s, i);
    return std::string(p != nullptr ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
  };
  while (sqlite3_step(s) == SQLITE_ROW) rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), text(2), text(3)});
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE events SET lists = ?1, v_link = CASE WHEN v_link = X'' THEN ?2 ELSE v_link END "
                                   "WHERE tx = ?3 AND id = ?4", -1, &s, nullptr), SQLITE_OK);
  for (const Row& r : rows) {
    const std::string common = tt::commonLists(tt::kCompactBlockLayout, r.lists), link = "FlowID=" + r.flowId;
    sqlite3_bind_blob(s, 1, common.data(), static_cast<int>(common.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, link.data(), static_cast<int>(link.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, r.tx);
    sqlite3_bind_int64(s, 4, r.id);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  execOn(db, R"(
CREATE TABLE keyed_links(kind INTEGER NOT NULL, value BLOB NOT NULL, tx INTEGER NOT NULL,
  first_seconds INTEGER NOT NULL, first_fraction INTEGER NOT NULL, first_id INTEGER NOT NULL,
  PRIMARY KEY(kind, value, tx)) WITHOUT ROWID;
INSERT INTO keyed_links SELECT kind, value, tx, first_seconds, first_fraction, first_id FROM (
  SELECT *, row_number() OVER (PARTITION BY kind, value, tx ORDER BY first_seconds, first_fraction, first_id) AS nth
  FROM links) WHERE nth = 1;
DROP INDEX IF EXISTS links_key;
DROP TABLE links;
ALTER TABLE keyed_links RENAME TO links;
PRAGMA user_version = 3;
COMMIT;
PRAGMA journal_mode = DELETE;)");
  sqlite3_close(db);
}

}  // namespace trelmon::testing
