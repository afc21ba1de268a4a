// The PostgreSQL store's operations beyond storing and answering queries: reading
// every event with one cursor, and the integrity check.
#pragma once
#include "store/postgres/pg_connection.h"
#include "ttstore/store.h"

namespace trelmon::tt::pg {

// The columns eventOfRow reads, in its order.
extern const char* const kEventColumns;
void eventOfRow(const Result& r, int i, StoredEvent& out);
// The event's own columns (type, seconds, fraction, blocked, the two caller types,
// transaction id, the two link ids, lists) from column first of row i on.
void eventFieldsOfRow(const Result& r, int i, int first, Event& e);

// One cursor in one read-only snapshot, fetched a slice at a time.
void streamEvents(Connection& c, const EventFilter& filter, const EventSink& each);
CheckReport checkStore(Connection& c);

}  // namespace trelmon::tt::pg
