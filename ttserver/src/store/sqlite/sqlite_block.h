// One block of the embedded store: a SQLite file with the tables of layout 3 (see
// sqlite_schema.cpp), opened as a store of its own. The block store above it fans
// reads out over its blocks and sends writes to the head; a block alone answers for
// its own rows only.
#pragma once
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/sqlite/block_filter.h"
#include "store/sqlite/sqlite_statement.h"
#include "ttstore/store.h"

namespace trelmon::tt {

class SqliteBlock : public Store {
 public:
  // The block's connection, for reads that merge rows of several blocks. Used by the
  // thread that uses the block, like every other call.
  virtual sqlite3* handle() = 0;
  // Whether the block may hold the key (its key filter, read through a handle kept
  // open for the connection's life; true when the block has no filter).
  virtual bool mayHold(FilterKey kind, std::string_view value) = 0;
  // The block's layout (block_rows.h: how its rows keep lists and vertical links).
  virtual int layout() = 0;
};

// Opens one block file. A reader never creates one and checks its layout; a writer
// creates or upgrades it. Throws std::runtime_error when it cannot.
std::unique_ptr<SqliteBlock> openSqliteBlock(const std::string& path, StoreAccess access);

// "SELECT <a transaction's summary columns>, t.tx FROM transactions t": the columns
// summaryRow reads, then the block's key of the transaction (column 13).
extern const char* const kSummaryColumns;
TransactionSummary summaryRow(Statement& s);

}  // namespace trelmon::tt
