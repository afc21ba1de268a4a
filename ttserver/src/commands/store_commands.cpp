// ttserver export, check, prune and backup, and the check at a server's start: argument parsing, the store opened as each needs
// it (export and check only read, and never create a store), and the exit code.
#include "commands/store_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/command_args.h"
#include "commands/export_command.h"
#include "operations/prune.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

int usage(const char* command) {
  std::fprintf(stderr,
               "usage: ttserver export [--db PATH|URI] [--since TIME] [--until TIME] [--flow ID] [--limit N]\n"
               "                       [--format %s]\n"
               "                       [--otlp-encoding protobuf|json] [--output FILE]\n"
               "                       [--otlp-endpoint http://HOST:PORT [--otlp-batch-bytes N]]\n"
               "       ttserver check [--db PATH|URI]\n"
               "       ttserver prune [--db PATH|URI] --before TIME\n"
               "       ttserver backup [--db PATH] DEST\n"
               "(ttserver %s: bad arguments; see ttserver --help)\n",
               exportFormats(), command);
  return 2;
}

// Runs body with the store opened; a store that cannot be opened is reported.
template <class Body>
int withStore(const char* command, const std::string& db, StoreAccess access, Body body) {
  try {
    std::unique_ptr<Store> store = openStore(db.empty() ? defaultStorePath() : db, access);
    return body(*store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver %s: %s\n", command, e.what());
    return 1;
  }
}

}  // namespace

int exportCommand(int argc, char** argv) {
  ExportOptions options;
  std::string otlpOnly;  // an option of the OpenTelemetry format, when one was given
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("export");
    const std::string value = argv[++i];
    uint32_t time = 0;
    if (a == "--db") {
      options.db = value;
    } else if (a == "--format") {
      options.format = value;
    } else if (a == "--flow") {
      options.filter.flowId = value;
    } else if ((a == "--since" || a == "--until") && parseTime(value, time)) {
      (a == "--since" ? options.filter.sinceSeconds : options.filter.untilSeconds) = time;
    } else if (a == "--limit" && !value.empty() && value.size() <= 18 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      options.filter.limit = std::stoull(value);
    } else if (a == "--otlp-encoding" && (value == "protobuf" || value == "json")) {
      options.otlp.json = value == "json";
      otlpOnly = a;
    } else if (a == "--output") {
      options.otlp.output = value;
      otlpOnly = a;
    } else if (a == "--otlp-endpoint") {
      options.otlp.endpoint = value;
      otlpOnly = a;
    } else if (a == "--otlp-batch-bytes" && !value.empty() && value.size() <= 9 &&
               value.find_first_not_of("0123456789") == std::string::npos && std::stoul(value) > 0) {
      options.otlp.batchBytes = std::stoul(value);
      otlpOnly = a;
    } else {
      return usage("export");
    }
  }
  if (!otlpOnly.empty() && options.format != "otlp") {
    std::fprintf(stderr, "ttserver export: %s goes with --format otlp\n", otlpOnly.c_str());
    return 2;
  }
  if (!options.otlp.endpoint.empty() && (options.otlp.json || !options.otlp.output.empty())) {
    std::fprintf(stderr, "ttserver export: --otlp-endpoint posts protobuf; it goes with neither --output nor "
                         "--otlp-encoding json\n");
    return 2;
  }
  return withStore("export", options.db, StoreAccess::ReadOnly,
                   [&](Store& store) { return runExport(options, store, stdout); });
}

int checkCommand(int argc, char** argv) {
  std::string db;
  if (argc == 2 && std::strcmp(argv[0], "--db") == 0) {
    db = argv[1];
  } else if (argc != 0) {
    return usage("check");
  }
  return withStore("check", db, StoreAccess::ReadOnly, [&](Store& store) {
    CheckReport report = store.check();
    for (const std::string& problem : report.problems) std::printf("problem: %s\n", problem.c_str());
    if (!report.clean()) {
      std::printf("ttserver check: %s is damaged (%zu problems listed)\n", store.describe().c_str(),
                  report.problems.size());
      return 1;
    }
    std::printf("ttserver check: %s is sound: %s\n", store.describe().c_str(), report.summary.c_str());
    return 0;
  });
}

int pruneCommand(int argc, char** argv) {
  std::string db;
  uint32_t before = 0;
  bool haveBefore = false;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--db") {
      db = argv[i + 1];
    } else if (a == "--before" && parseTime(argv[i + 1], before)) {
      haveBefore = true;
    } else {
      return usage("prune");
    }
  }
  if (argc % 2 != 0 || !haveBefore) return usage("prune");
  // A prune writes, but makes no store: one that is not there has nothing to prune.
  return withStore("prune", db, StoreAccess::ReadOnly, [&](Store&) { return 0; }) != 0
             ? 1
             : withStore("prune", db, StoreAccess::ReadWrite, [&](Store& store) {
                 PruneCounters counters;
                 std::mutex stopMutex;
                 const bool stop = false;
                 prunePass(store, before, counters, stop, stopMutex);
                 std::printf("ttserver prune: removed %llu transactions (%llu events) from %s\n",
                             static_cast<unsigned long long>(counters.transactions.load()),
                             static_cast<unsigned long long>(counters.events.load()), store.describe().c_str());
                 return 0;
               });
}

int backupCommand(int argc, char** argv) {
  std::string db, dest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
      db = argv[++i];
    } else if (dest.empty() && argv[i][0] != '-') {
      dest = argv[i];
    } else {
      return usage("backup");
    }
  }
  if (dest.empty()) return usage("backup");
  const int copied = withStore("backup", db, StoreAccess::ReadOnly, [&](Store& store) {
    store.backupTo(dest);
    return 0;
  });
  if (copied != 0) return copied;
  // The copy is checked as any store would be.
  return withStore("backup", dest, StoreAccess::ReadOnly, [&](Store& copy) {
    CheckReport report = copy.check();
    for (const std::string& problem : report.problems) std::printf("problem: %s\n", problem.c_str());
    if (!report.clean()) {
      std::printf("ttserver backup: the copy %s is damaged\n", copy.describe().c_str());
      return 1;
    }
    std::printf("ttserver backup: %s written and checked: %s\n", copy.describe().c_str(), report.summary.c_str());
    return 0;
  });
}

int refuseDamagedStore(StoreMaintenance& store) {
  CheckReport report = store.quickCheck();
  if (report.clean()) return 0;
  for (const std::string& problem : report.problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
  std::fprintf(stderr,
               "ttserver: %s is damaged; not starting on it (ttserver check lists the damage; --force "
               "starts anyway)\n",
               store.describe().c_str());
  return 1;
}

}  // namespace trelmon::tt
