// ttserver export, check, prune and backup, and the check at a server's start: argument parsing, the store opened as each needs
// it (export and check only read, and never create a store), and the exit code.
#include "commands/store_commands.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/command_args.h"
#include "commands/export_command.h"
#include "commands/prune_progress.h"
#include "commands/store_path.h"
#include "operations/prune.h"
#include "ttstore/store.h"

namespace trelmon::tt {

const char* const kExportUsage =
    "ttserver export [--db PATH|URI] [--since TIME] [--until TIME] [--flow ID] [--limit N]\n"
    "                       [--format jsonl|otlp]\n"
    "                       [--otlp-encoding protobuf|json] [--output FILE]\n"
    "                       [--otlp-endpoint URL [--otlp-batch-bytes N]]\n"
    "                       [--stitch-window SECONDS]\n";

namespace {

// Runs body with the store opened; a path that names no store, or a store that cannot
// be opened, is reported.
template <class Body>
int withStore(const char* command, const std::string& db, StoreAccess access, Body body) {
  // An empty --db means the default store. Every caller passes false to storePathProblem, prune
  // included, so none of these commands makes a store.
  const std::string path = db.empty() ? defaultStorePath() : db;
  if (const std::string why = storePathProblem(path, false); !why.empty()) {
    std::fprintf(stderr, "ttserver %s: %s\n", command, why.c_str());
    return 1;
  }
  try {
    // The store is destroyed when body returns or throws. body's result is the exit code, and any
    // exception, from opening or from body, is reported with the command's name and gives 1.
    std::unique_ptr<Store> store = openStore(path, access);
    return body(*store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver %s: %s\n", command, e.what());
    return 1;
  }
}

}  // namespace

const char* const kCheckUsage = "ttserver check [--db PATH|URI]\n";
const char* const kPruneUsage = "ttserver prune [--db PATH|URI] --before TIME\n";
const char* const kBackupUsage = "ttserver backup [--db PATH] DEST   (a consistent copy, taken while the server runs)\n";

namespace {

// Handles one option. otlpOnly keeps the last OpenTelemetry-only option seen, so that
// readExportOptions can name it when the format is not otlp.
void readExportOption(ArgReader& args, const std::string& a, ExportOptions& options, std::string& otlpOnly) {
  if (a == "--db") {
    options.db = args.value();
  } else if (a == "--format") {
    options.format = args.value();  // an unknown one is refused by runExport (exit 1)
  } else if (a == "--flow") {
    options.filter.flowId = args.value();
  } else if (a == "--since" || a == "--until") {
    (a == "--since" ? options.filter.sinceSeconds : options.filter.untilSeconds) = timeArgument(a, args.value());
  } else if (a == "--limit") {
    options.filter.limit = countArgument(a, args.value());
  } else if (a == "--otlp-encoding") {
    const std::string value = args.value();
    if (value != "protobuf" && value != "json")
      throw BadArguments("bad encoding '" + value + "' for --otlp-encoding (protobuf or json)");
    // Only "json" sets json, so after a repeated option the last value wins.
    options.otlp.json = value == "json";
    otlpOnly = a;
  } else if (a == "--output") {
    options.otlp.output = args.value();
    // A directory is refused before any store is opened. A path that does not exist yet is not a
    // directory, so a new file passes.
    if (std::error_code ec; std::filesystem::is_directory(options.otlp.output, ec))
      throw BadArguments(options.otlp.output + " is a directory; --output names the file to write");
    otlpOnly = a;
  } else if (a == "--otlp-endpoint") {
    options.otlp.endpoint = tracesUrlOf(args.value());
    options.otlp.endpointSource = a;
    otlpOnly = a;
  } else if (a == "--otlp-batch-bytes") {
    const std::string value = args.value();
    const uint64_t bytes = countArgument(a, value);
    // Zero and anything above 1000000000 are refused; for example, 1048576 passes.
    if (bytes == 0 || bytes > 1000000000) throw BadArguments("bad size '" + value + "' for --otlp-batch-bytes");
    options.otlp.batchBytes = static_cast<size_t>(bytes);
    otlpOnly = a;
  } else if (a == "--stitch-window") {
    const std::string value = args.value();
    if (!parseStitchWindow(value, options.otlp.stitching.windowSeconds))
      throw BadArguments("bad window '" + value + "' for --stitch-window");
    otlpOnly = a;
  } else {
    throw BadArguments("unknown option '" + a + "'");
  }
}

ExportOptions readExportOptions(int argc, char** argv) {
  ExportOptions options;
  std::string otlpOnly;  // an option of the OpenTelemetry format, when one was given
  ArgReader args(argc, argv);
  while (!args.done()) readExportOption(args, args.option(), options, otlpOnly);
  // For example, "--output t.pb" without "--format otlp" is refused, naming --output. The filter
  // options are shared by both formats and never set otlpOnly.
  if (!otlpOnly.empty() && options.format != "otlp") throw BadArguments(otlpOnly + " goes with --format otlp");
  // An endpoint given on the command line rules out both JSON and a file.
  if (!options.otlp.endpoint.empty() && (options.otlp.json || !options.otlp.output.empty()))
    throw BadArguments("--otlp-endpoint posts protobuf; it goes with neither --output nor --otlp-encoding json");
  // Protobuf for standard output goes to the collector the environment names, if any.
  if (options.format == "otlp" && options.otlp.endpoint.empty() && options.otlp.output.empty() && !options.otlp.json)
    options.otlp.endpoint = tracesUrlFromEnvironment(options.otlp.endpointSource);
  return options;
}

}  // namespace

int exportCommand(int argc, char** argv) {
  ExportOptions options;
  try {
    options = readExportOptions(argc, argv);
  } catch (const BadArguments& e) {
    return refuseArguments("export", e.what(), kExportUsage);
  }
  // runExport always receives stdout. Whether it writes there, to the file or to a collector is
  // decided by the options it gets.
  return withStore("export", options.db, StoreAccess::ReadOnly,
                   [&](Store& store) { return runExport(options, store, stdout); });
}

int checkCommand(int argc, char** argv) {
  std::string db;
  try {
    ArgReader args(argc, argv);
    while (!args.done()) {
      const std::string a = args.option();
      // --db is the only option. Given twice, the last value is used.
      if (a != "--db") throw BadArguments("unknown option '" + a + "'");
      db = args.value();
    }
  } catch (const BadArguments& e) {
    return refuseArguments("check", e.what(), kCheckUsage);
  }
  return withStore("check", db, StoreAccess::ReadOnly, [&](Store& store) {
    // The full check, unlike the quick check a server makes at its start. Every problem is printed
    // on stdout before the verdict, and any problem at all gives exit 1.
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
  try {
    bool haveBefore = false;
    ArgReader args(argc, argv);
    while (!args.done()) {
      const std::string a = args.option();
      if (a == "--db") {
        db = args.value();
      } else if (a == "--before") {
        before = timeArgument(a, args.value());
        haveBefore = true;
      } else {
        throw BadArguments("unknown option '" + a + "'");
      }
    }
    // There is no default time: a prune without --before is refused before any store is opened.
    if (!haveBefore) throw BadArguments("--before TIME is needed");
  } catch (const BadArguments& e) {
    return refuseArguments("prune", e.what(), kPruneUsage);
  }
  // A prune writes, but makes no store: one that is not there has nothing to prune.
  return withStore("prune", db, StoreAccess::ReadOnly, [&](Store&) { return 0; }) != 0
             ? 1
             : withStore("prune", db, StoreAccess::ReadWrite, [&](Store& store) {
                 // This write open is reached only after a ReadOnly open of the same path has
                 // succeeded, so a missing store is reported and never created by the ReadWrite
                 // access.
                 PruneCounters counters;
                 std::mutex stopMutex;
                 // stop is always false here, so the one pass runs to its end. stopMutex is only
                 // what prunePass takes alongside it.
                 const bool stop = false;
                 double seconds = 0;
                 {
                   // The scope ends the progress object before the summary is printed: its
                   // destructor stops the ticker and clears the line. seconds is read while it
                   // still lives.
                   PruneProgress progress(counters, stderr);
                   prunePass(store, before, counters, stop, stopMutex);
                   seconds = progress.seconds();
                 }
                 std::printf("ttserver prune: removed %llu transactions (%llu events) from %s in %.1f s\n",
                             static_cast<unsigned long long>(counters.transactions.load()),
                             static_cast<unsigned long long>(counters.events.load()), store.describe().c_str(),
                             seconds);
                 return 0;
               });
}

// Arguments are parsed by hand. --db is accepted once and needs a value, and one DEST must not
// start with '-'. A second DEST, a repeated --db, a trailing --db or an empty argument is refused.
int backupCommand(int argc, char** argv) {
  std::string db, dest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db" && db.empty() && i + 1 < argc) {
      db = argv[++i];
    } else if (dest.empty() && !a.empty() && a[0] != '-') {
      dest = a;
    } else {
      return refuseArguments("backup", "unexpected argument '" + a + "'", kBackupUsage);
    }
  }
  if (dest.empty()) return refuseArguments("backup", "DEST is needed", kBackupUsage);
  // A backup is a store of its own: it never goes over anything, file or directory.
  if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(dest, ec))) {
    std::fprintf(stderr, "ttserver backup: %s exists; a backup goes to a new path\n", dest.c_str());
    return 1;
  }
  // The source is opened ReadOnly; backupTo only reads from it.
  const int copied = withStore("backup", db, StoreAccess::ReadOnly, [&](Store& store) {
    store.backupTo(dest);
    return 0;
  });
  // A failed copy stops here. Otherwise the copy is opened as a store of its own and fully
  // checked, and a damaged copy gives exit 1 although it was written.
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
  // Uses the quick check rather than check(). Its problems go to stderr, and any problem gives 1,
  // which the server returns as its exit code.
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
