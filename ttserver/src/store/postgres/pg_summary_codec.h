// The stored form of a closed day's summary (the digests column of day_summaries):
// its flow digests, the transactions of names past the bound, and its edges, in one
// value that a reader takes whole. Integers are big-endian, doubles their IEEE bits
// (so a digest read back equals the one written), bytes carry their length; the first
// byte names the form.
#pragma once
#include <string>

#include "store/postgres/pg_day_fold.h"

namespace trelmon::tt::pg {

// The form encodeDaySummary writes; a reader takes no other.
constexpr int kSummaryForm = 1;

std::string encodeDaySummary(const DaySummary& day);
// Fills the digests, omitted and edges of day from encoded (the stamps are columns of
// their own). Throws std::runtime_error when encoded is not a whole summary of this form.
void decodeDaySummary(const std::string& encoded, DaySummary& day);

}  // namespace trelmon::tt::pg
