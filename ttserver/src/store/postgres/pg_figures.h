// What /metrics shows of the PostgreSQL store: its day partitions and its newest
// event, read from the catalogue and from one index, never by counting rows.
#pragma once
#include "store/postgres/pg_connection.h"
#include "ttstore/store.h"

namespace trelmon::tt::pg {

// The day partitions (one part each, state "partition") with the bytes their tables
// and indexes take, and the time of the newest stored event. Events are not counted:
// the catalogue only estimates them, and counting rows is far too slow for a scrape.
StoreFigures partitionFigures(Connection& c);

}  // namespace trelmon::tt::pg
