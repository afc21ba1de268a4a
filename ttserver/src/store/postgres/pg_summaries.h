// Transactions' summaries, folded from their shares, and the conditions a search puts
// on the shares and on the folded summaries.
#pragma once
#include <string>
#include <vector>

#include "store/postgres/pg_connection.h"
#include "ttstore/store.h"

namespace trelmon::tt::pg {

// A summary query: conditions on the shares before the fold and on the summaries
// after it, with their parameters numbered as they are added.
struct Conditions {
  std::vector<Param> params;
  std::string from = "transactions";  // the shares folded: the table, or a subquery
  std::string shares = "true";
  std::string folded = "true";
  std::string extraFold;     // ", <aggregate> AS <name>..." folded beside the summary's
  std::string extraColumns;  // ", <expression>..." after the summary's, over the fold f
  // The placeholder ("$n") of a new parameter.
  std::string param(Param p);
  void onShares(const std::string& c) { shares += " AND " + c; }
  void onFolded(const std::string& c) { folded += " AND " + c; }
  // The query whose rows summaryOfRow reads, with tail (ORDER BY, LIMIT) after it.
  std::string sql(const std::string& tail) const;
};

TransactionSummary summaryOfRow(const Result& r, int i);

}  // namespace trelmon::tt::pg
