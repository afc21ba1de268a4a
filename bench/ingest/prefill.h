// A store already holding many events, written directly as sealed blocks by the bare
// SQLite loop: far faster than sending them through ttserver, for runs that need a
// large store to start from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ttwire.h"

namespace ingest {

// The first column of the first row of sql over the SQLite file, read-only; 0 when
// the file cannot be read.
uint64_t countIn(const std::string& file, const char* sql);

// The event rows of every block of the store db.
uint64_t eventRows(const std::string& db);

// A prefilled store spreads its events over time, a block of events covering this
// long (a tenth of a day): the sample's copies follow each other, each moved back by
// its share of a block's span, so that a retention cut drops the oldest blocks first
// and a search by time reads the blocks of its window, as in a store ttserver filled.
constexpr uint32_t kPrefillBlockSpanSeconds = 8640;

// Makes the store db (a directory that must not exist yet) holding count events:
// copies first, first+1, ... of sample (see workload), in sealed blocks of
// blockEvents (each sealed as ttserver seals a block), then a fresh head and the
// catalogue (format in ttserver/STORE.md). The newest copy keeps the sample's times,
// older ones are earlier (see kPrefillBlockSpanSeconds). The blocks are made by jobs
// processes at once. Throws std::runtime_error when a block cannot be made.
void prefill(const std::string& db, const std::vector<trelmon::tt::Event>& sample, size_t count,
             unsigned long first, size_t blockEvents, unsigned jobs);

// The processes a prefill runs at once by default: one per core.
unsigned prefillJobs();

}  // namespace ingest
