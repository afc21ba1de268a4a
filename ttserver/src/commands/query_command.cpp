// ttserver query: reads the store (never creates one) and prints the transactions that
// match, built in memory.
#include "commands/query_command.h"

#include <cstdio>
#include <memory>
#include <string>

#include "commands/command_args.h"
#include "commands/store_path.h"
#include "query/query_answer.h"

namespace trelmon::tt {

const char* const kQueryUsage = "ttserver query [--db PATH|URI] [--flow ID] [--since TIME] [--json]\n";

namespace {

// The answer for a FlowID that is not stored is an error, not an empty answer.
int runQuery(Store& store, const QueryFilter& filter, bool json) {
  // An unknown --flow is checked first, so it gives exit 1 and a message naming the store rather
  // than an empty answer.
  if (filter.flowId && !store.transaction(*filter.flowId)) {
    std::fprintf(stderr, "ttserver query: no transaction with FlowID '%s' in %s\n",
                 renderValue(*filter.flowId).c_str(), store.describe().c_str());
    return 1;
  }
  // The whole answer is built as one string before any byte is written. That is why query suits a
  // few transactions rather than a whole store.
  std::string out = json ? renderJson(store, filter) : renderText(store, filter);
  // A short write or a failed flush, such as a closed pipe, gives exit 1 even though the answer
  // was built.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "ttserver query: cannot write the answer\n");
    return 1;
  }
  return 0;
}

}  // namespace

int queryCommand(int argc, char** argv) {
  std::string db;
  QueryFilter filter;
  bool json = false;
  try {
    ArgReader args(argc, argv);
    while (!args.done()) {
      const std::string a = args.option();
      if (a == "--db") {
        db = args.value();
      } else if (a == "--flow") {
        filter.flowId = args.value();
      } else if (a == "--since") {
        filter.sinceSeconds = timeArgument(a, args.value());
      } else if (a == "--json") {
        json = true;
      } else {
        // An option export takes but query does not, such as --limit or --until, is refused with
        // the usage line.
        throw BadArguments("unknown option '" + a + "'");
      }
    }
  } catch (const BadArguments& e) {
    return refuseArguments("query", e.what(), kQueryUsage);
  }
  if (db.empty()) db = defaultStorePath();
  // false is the flag serveCommand sets only when it takes events and makes its store. Here a path
  // that names no store is reported instead of being created.
  if (const std::string why = storePathProblem(db, false); !why.empty()) {
    std::fprintf(stderr, "ttserver query: %s\n", why.c_str());
    return 1;
  }
  try {
    // Opened ReadOnly. An exception from opening or from answering becomes "ttserver query: why"
    // and exit 1.
    std::unique_ptr<Store> store = openStore(db, StoreAccess::ReadOnly);
    return runQuery(*store, filter, json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver query: %s\n", e.what());
    return 1;
  }
}

}  // namespace trelmon::tt
