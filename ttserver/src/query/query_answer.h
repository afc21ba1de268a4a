// The query answer of ttserver as text or JSON.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "ttstore/store.h"

namespace trelmon::tt {

// The five lists of an event under the names every rendering shows them by.
struct NamedList {
  const char* name;
  const ValueList Event::*list;
};
extern const NamedList kEventLists[5];

// Transactions (grouped by FlowID, in time order, each with its events) and links.
std::string renderText(StoreReader& store, const QueryFilter& filter);
std::string renderJson(StoreReader& store, const QueryFilter& filter);
// A value as text when it is valid UTF-8 without control characters, otherwise "0x"
// and hexadecimal (tracking/value_text.h).
std::string renderValue(const std::string& bytes);
// An event type as every reader shows it: "input (type 5)".
std::string typeText(int32_t type);
// A timestamp (seconds since 1970 and a 32-bit fraction) as ISO 8601 UTC text.
std::string timeText(uint32_t seconds, uint32_t fraction);
// The JSON of one transaction's summary and of one event, as the viewer's API gives
// them: every stored text through renderValue, times as text and as milliseconds.
nlohmann::json summaryJson(const TransactionSummary& summary);
nlohmann::json eventJson(const StoredEvent& event);

}  // namespace trelmon::tt
