// ttserver: the tracking server and its commands; main only picks the command.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "commands/passwd_command.h"
#include "commands/query_command.h"
#include "commands/serve_command.h"
#include "commands/store_commands.h"
#include "ingest/event_options.h"

using namespace trelmon::tt;

namespace {

// Prints every command's usage, then the notes the commands share, then the event options' usage,
// and returns 0 so that --help exits successfully.
int help() {
  // Each usage string ends in its own newline, so the seven spaces before each later %s line it up
  // under the first one, just past "usage: ".
  std::printf("usage: %s       %s       %s       %s       %s       %s       %s", kServeUsage, kQueryUsage,
              kExportUsage, kCheckUsage, kPruneUsage, kBackupUsage, kPasswdUsage);
  std::printf(
      "TIME is seconds since 1970, YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD (UTC).\n"
      "query answers with whole transactions and their links, built in memory: use it for\n"
      "a few transactions (--flow, --since). export streams every event, one JSON object a\n"
      "line, in constant memory: use it for a whole store.\n"
      "query, export, check and a viewer without --listen read the store and never create\n"
      "one; check runs the store's integrity check (exit 0 only when it is sound).\n"
      "prune removes the data whose last event is before TIME (SQLite: whole blocks); --retention keeps\n"
      "N days (d) or hours (h), pruning while the server runs. Sessions' marks are kept.\n"
      "PATH is a SQLite store (a directory of blocks, ttserver/STORE.md); URI is a PostgreSQL\n"
      "connection URI (postgresql://...). A server checks its store before it starts and\n"
      "refuses a damaged one (--force starts anyway).\n"
      "The default store is $TRELMON_ROOT/ttserver/events.db.\n"
      "--http serves the read-only transaction viewer (a loopback address unless\n"
      "--http-allow-remote); --no-listen serves only the viewer, taking no events.\n"
      "--http-cert and --http-key serve it over TLS; --http-passwords asks for a login\n"
      "(over TLS only); --http-host-name names a host it is reached by. Beyond loopback\n"
      "all three are needed. --http-metrics-token FILE lets a scraper read /metrics with\n"
      "the token on FILE's first line (Authorization: Bearer, or basic auth's password).\n"
      "export --format otlp writes the stitched transactions as OpenTelemetry traces (an\n"
      "OTLP/HTTP request, protobuf unless json is asked) to FILE or standard output, or\n"
      "posts them to a collector in requests of at most N bytes (1 MiB; a larger span goes\n"
      "alone); for otlp --limit counts traces. URL is the traces endpoint when it ends in\n"
      "/v1/traces, else the collector's base (/v1/traces is added); without it the\n"
      "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT or OTEL_EXPORTER_OTLP_ENDPOINT variables name it,\n"
      "and OTEL_EXPORTER_OTLP_HEADERS or OTEL_EXPORTER_OTLP_TRACES_HEADERS add headers.\n"
      "A stitched transaction (the viewer's path, an OTLP trace, flowtrail) joins two flows\n"
      "through a shared message id, ZKMBID or SFID only when they lie within --stitch-window\n"
      "seconds of each other (default 60), and holds at most 32 flows.\n%s",
      kEventOptionsUsage);
  return 0;
}

// One entry of the dispatch table. run receives argc and argv already shifted past the command's
// name.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);  // given the arguments after the name
};

// The commands main matches by exact name against argv[1]. Serving has no entry because it is what
// runs when nothing here matches.
constexpr Command kCommands[] = {{"query", queryCommand}, {"export", exportCommand}, {"check", checkCommand},
                                 {"prune", pruneCommand}, {"backup", backupCommand},
                                 {"passwd", passwdCommand}};

}  // namespace

// umask is set before anything else, so every file a command creates is covered by it.
int main(int argc, char** argv) {
  // Everything the server creates (the store and its -wal and -shm files, their
  // directory, password files, exports) is readable only by its own user.
  ::umask(077);
  // Help is given only when the flag is the sole argument. With more arguments, "--help" goes on
  // to the command lookup and then to the server's own option parsing.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return help();
  if (argc > 1) {
    // For example, "ttserver prune --before 2024-01-01" calls pruneCommand(2, ...), which sees
    // only "--before" and the time.
    for (const Command& command : kCommands)
      if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 2, argv + 2);
  }
  // Everything else is the server's, including no arguments at all or a first argument such as
  // --listen. argv+1 skips only the program name, so with argc 1 the server gets zero arguments.
  return serveCommand(argc - 1, argv + 1);
}
