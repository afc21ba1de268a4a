// ttserver: the tracking server, and its query command.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <string>

#include "commands/command_args.h"
#include "ingest/event_options.h"
#include "commands/export_command.h"
#include "viewer/password_file.h"
#include "platform/root.h"
#include "operations/prune.h"
#include "query/query_answer.h"
#include "ingest/server.h"
#include "operations/server_metrics.h"
#include "commands/store_commands.h"
#include "viewer/viewer.h"

using namespace trelmon::tt;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ttserver [--listen tcp:HOST:PORT | --listen tls:HOST:PORT ... | --no-listen]\n"
               "                [--db PATH|URI] [--peer-connections N] [--peer-faults N] [--peer-window S]\n"
               "                [--http HOST:PORT [--http-allow-remote] [--http-cert PEM --http-key PEM]\n"
               "                 [--http-passwords FILE] [--http-host-name NAME]...]\n"
               "                [--retention Nd|Nh] [--force]\n"
               "       ttserver query [--db PATH|URI] [--flow ID] [--since TIME] [--json]\n"
               "       ttserver export [--db PATH|URI] [--since TIME] [--until TIME] [--flow ID] [--limit N]\n"
               "                       [--format %s]\n"
               "                       [--otlp-encoding protobuf|json] [--output FILE]\n"
               "                       [--otlp-endpoint http://HOST:PORT [--otlp-batch-bytes N]]\n"
               "       ttserver check [--db PATH|URI]\n"
               "       ttserver prune [--db PATH|URI] --before TIME\n"
               "       ttserver backup [--db PATH] DEST   (a consistent copy, taken while the server runs)\n"
               "       ttserver passwd FILE USER   (sets USER's password, read from standard input)\n"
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
               "all three are needed.\n"
               "export --format otlp writes the stitched transactions as OpenTelemetry traces (an\n"
               "OTLP/HTTP request, protobuf unless json is asked) to FILE or standard output, or\n"
               "posts them to the collector's /v1/traces in requests of at most N bytes (1 MiB;\n"
               "a larger span goes alone); for otlp --limit counts traces.\n%s",
               exportFormats(), kEventOptionsUsage);
  return 2;
}

std::string defaultDb() {
  std::string dir = trelmon::platform::root_directory() + "/ttserver";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the store opens
  return dir + "/events.db";
}

// ttserver passwd FILE USER: the password is the first line of standard input.
int setPassword(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string password;
  char buffer[1100];
  // From a terminal the password is asked for and not echoed.
  termios saved{};
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "password for %s: ", argv[3]);
  }
  if (std::fgets(buffer, sizeof buffer, stdin) != nullptr) password = buffer;
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  } else if (password.size() == sizeof buffer - 1) {
    std::fprintf(stderr, "ttserver passwd: the password is too long\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  if (!PasswordFile::setPassword(argv[2], argv[3], password, error)) {
    std::fprintf(stderr, "ttserver passwd: %s\n", error.c_str());
    return 1;
  }
  std::printf("ttserver passwd: %s's password set in %s\n", argv[3], argv[2]);
  return 0;
}

// query: the answer for a FlowID that is not stored is an error, not an empty answer.
int runQuery(Store& store, const QueryFilter& filter, bool json) {
  if (filter.flowId && !store.transaction(*filter.flowId)) {
    std::fprintf(stderr, "ttserver query: no transaction with FlowID '%s' in %s\n",
                 renderValue(*filter.flowId).c_str(), store.describe().c_str());
    return 1;
  }
  std::string out = json ? renderJson(store, filter) : renderText(store, filter);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "ttserver query: cannot write the answer\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the server creates (the store and its -wal and -shm files, their
  // directory, password files, exports) is readable only by its own user.
  ::umask(077);
  if (argc > 1 && std::strcmp(argv[1], "passwd") == 0) return setPassword(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "export") == 0) return exportCommand(argc - 2, argv + 2);
  if (argc > 1 && std::strcmp(argv[1], "check") == 0) return checkCommand(argc - 2, argv + 2);
  if (argc > 1 && std::strcmp(argv[1], "prune") == 0) return pruneCommand(argc - 2, argv + 2);
  if (argc > 1 && std::strcmp(argv[1], "backup") == 0) return backupCommand(argc - 2, argv + 2);
  bool query = argc > 1 && std::strcmp(argv[1], "query") == 0;
  ServerOptions options;
  QueryFilter filter;
  std::string db;
  bool json = false;
  std::string http;
  ViewerOptions viewerOptions;
  bool listen = true;
  uint32_t retention = 0;  // seconds; 0 keeps everything
  bool force = false;      // start on a store the quick check calls damaged
  for (int i = query ? 2 : 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasNext = i + 1 < argc;
    std::string optionError;
    if (OptionResult r = query ? OptionResult::kNotMine : takeEventOption(i, argc, argv, options, optionError);
        r != OptionResult::kNotMine) {
      if (r == OptionResult::kBad) {
        std::fprintf(stderr, "ttserver: %s\n", optionError.c_str());
        return 2;
      }
    } else if (a == "--db" && hasNext) {
      db = argv[++i];
    } else if (!query && a == "--listen" && hasNext) {
      if (!parseListen(argv[++i], options)) {
        std::fprintf(stderr, "ttserver: bad listen address '%s' (tcp:HOST:PORT or tls:HOST:PORT)\n", argv[i]);
        return 2;
      }
    } else if (!query && a == "--http" && hasNext) {
      http = argv[++i];
    } else if (!query && a == "--http-allow-remote") {
      viewerOptions.allowRemote = true;
    } else if (!query && a == "--http-cert" && hasNext) {
      viewerOptions.certFile = argv[++i];
    } else if (!query && a == "--http-key" && hasNext) {
      viewerOptions.keyFile = argv[++i];
    } else if (!query && a == "--http-passwords" && hasNext) {
      viewerOptions.passwordFile = argv[++i];
    } else if (!query && a == "--http-host-name" && hasNext) {
      viewerOptions.hostNames.push_back(argv[++i]);
    } else if (!query && a == "--retention" && hasNext) {
      if (!parseRetention(argv[++i], retention)) {
        std::fprintf(stderr, "ttserver: bad retention '%s' (a number of days or hours: 30d, 12h)\n", argv[i]);
        return 2;
      }
    } else if (!query && a == "--force") {
      force = true;
    } else if (!query && a == "--no-listen") {
      listen = false;
    } else if (query && a == "--flow" && hasNext) {
      filter.flowId = argv[++i];
    } else if (query && a == "--since" && hasNext) {
      uint32_t since = 0;
      if (!parseTime(argv[++i], since)) {
        std::fprintf(stderr, "ttserver: bad time '%s'\n", argv[i]);
        return 2;
      }
      filter.sinceSeconds = since;
    } else if (query && a == "--json") {
      json = true;
    } else {
      return usage();
    }
  }
  if (std::string error; !checkEventSecurity(options.security, error)) {
    std::fprintf(stderr, "ttserver: %s\n", error.c_str());
    return 2;
  }
  if (!http.empty()) {
    std::string error;
    if (!parseHttpAddress(http, viewerOptions, error) || !checkViewerOptions(viewerOptions, error)) {
      std::fprintf(stderr, "ttserver: --http: %s\n", error.c_str());
      return 2;
    }
  }
  if (!listen && retention != 0) return usage();
  if (http.empty() && (!listen || viewerOptions.allowRemote || !viewerOptions.certFile.empty() ||
             !viewerOptions.keyFile.empty() || !viewerOptions.passwordFile.empty() ||
             !viewerOptions.hostNames.empty())) {
    return usage();
  }
  try {
    // Only a server that takes events makes its store; every reader needs one there.
    const bool reader = query || !listen;
    if (db.empty()) db = reader ? defaultStorePath() : defaultDb();
    std::unique_ptr<Store> store = openStore(db, reader ? StoreAccess::ReadOnly : StoreAccess::ReadWrite);
    if (query) return runQuery(*store, filter, json);
    if (!reader && !force)
      if (int refused = refuseDamagedStore(*store); refused != 0) return refused;
    // Prune progress is published with the server's other figures (/metrics).
    std::unique_ptr<RetentionPruner> pruner;
    if (retention != 0)
      pruner = std::make_unique<RetentionPruner>(openStore(db), retention, serverMetrics().pruned);
    if (http.empty()) return runServer(options, *store);

    // Without listening for events, the main thread only waits for the stop signal;
    // it is blocked before the viewer's threads start, so they inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (!listen) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    Viewer viewer(openStore(db, StoreAccess::ReadOnly));
    std::string error;
    if (!viewer.start(viewerOptions, error)) {
      std::fprintf(stderr, "ttserver: %s\n", error.c_str());
      return 1;
    }
    std::printf("ttserver viewer on %s (read-only, %s%s), store %s\n", viewer.url().c_str(),
                viewer.loopbackOnly() ? "loopback only" : "open to other hosts",
                viewerOptions.passwordFile.empty() ? "" : ", login required", store->describe().c_str());
    std::fflush(stdout);
    int rc = 0;
    if (listen) {
      rc = runServer(options, *store);
    } else {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      std::fprintf(stderr, "ttserver: stopped\n");
    }
    viewer.stop();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver: %s\n", e.what());
    return 1;
  }
}
