// A batch's share of one transaction, summed up from its events, and how the embedded
// store adds it to the transaction's row.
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
// first event that carried them; times widen; counts add up. Parameters 1 to 14
// (bindShare binds them).
extern const char* const kUpsertTransactionSql;
void bindShare(sqlite3_stmt* s, const Share& share, int64_t receivedMs);

}  // namespace trelmon::tt
