// What every store shares between its rows and the query answers: the stored form of
// an event's lists, and the assembly of transactions and links from rows read in a
// fixed order. A store only selects and orders; the answers are built here, so every
// store answers a query the same way.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt {

// The five lists of an event, one after another, as the stores keep them.
std::string encodeEventLists(const Event& event);
void appendEventLists(const Event& event, std::string& out);  // the same at the end of out
// Fills the lists of event from what encodeEventLists wrote; a damaged tail leaves
// the lists from there on empty.
void decodeEventLists(const std::string& blob, Event& event);

// Transactions from rows ordered by flow id, then time, then store order.
class TransactionBuilder {
 public:
  void add(const std::string& flowId, uint32_t seconds, uint32_t fraction, const std::string& lists);
  // The transactions that pass filter's time bound, ordered by their first event.
  std::vector<TransactionSummary> finish(const QueryFilter& filter);

 private:
  std::vector<TransactionSummary> out_;
};

// The identifiers that link flows, with the column each store keeps them in.
struct LinkKind {
  const char* name;    // "MessageID", "ZKMBID" or "SFID"
  const char* column;  // message_id, zkmbid or sfid
};
extern const LinkKind kLinkKinds[3];
// The identifiers of event, in kLinkKinds' order ("" when it has none of a kind).
std::array<std::string_view, 3> linkValues(const Event& event);

// Links of one kind from rows ordered by identifier, then time, then store order
// (rows with a flow id only).
class LinkBuilder {
 public:
  LinkBuilder(const LinkKind& kind, const QueryFilter& filter, std::vector<Link>& out)
      : kind_(kind), filter_(filter), out_(out) {}
  void add(const std::string& value, const std::string& flowId, uint32_t seconds);
  void finish() { flush(); }

 private:
  void flush();
  const LinkKind& kind_;
  const QueryFilter& filter_;
  std::vector<Link>& out_;
  std::string value_;
  std::vector<std::pair<std::string, uint32_t>> flows_;  // first appearance of each flow
};

}  // namespace trelmon::tt
