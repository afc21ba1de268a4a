// A batch's share of one transaction, summed up from its events, and its parameters
// for the statements that add it to the transaction's row.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "ttstore/store.h"

namespace trelmon::tt {

struct Share {
  TransactionSummary s;
  std::optional<SessionId> session;  // unknown for events stored before sessions were kept
};

// Adds one event of flowId to share. known: the event's session is its true sender.
void addToShare(Share& share, std::string_view flowId, const IncomingEvent& in, bool known = true);

// Adds a share to its transaction's row, or makes the row: the names come from the
// first event that carried them; times widen; counts add up. (The upgrade to layout 1
// fills the rows with it; the store inserts and updates by the transaction's key.)
extern const char* const kUpsertTransactionSql;
// Binds parameters 1 to 14 of those statements: flow id, the four names and the queue
// manager, first and last time, event count, ended, session, receivedMs. The share
// must outlive the statement's step (nothing is copied).
void bindShare(sqlite3_stmt* s, const Share& share, int64_t receivedMs);

}  // namespace trelmon::tt
