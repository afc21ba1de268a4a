// ttserver serving: its options read and checked together, the store opened (and made,
// when it takes events), then the event port, the viewer and retention run until a stop.
#include "commands/serve_command.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/command_args.h"
#include "commands/store_commands.h"
#include "commands/store_path.h"
#include "ingest/event_options.h"
#include "ingest/event_tls.h"
#include "ingest/server.h"
#include "operations/prune.h"
#include "operations/summary_writer.h"
#include "operations/server_metrics.h"
#include "platform/root.h"
#include "viewer/scrape_token.h"
#include "viewer/viewer.h"

namespace trelmon::tt {

const char* const kServeUsage =
    "ttserver [--listen tcp:HOST:PORT | --listen tls:HOST:PORT ... | --no-listen]\n"
    "                [--db PATH|URI] [--peer-connections N] [--peer-faults N] [--peer-window S]\n"
    "                [--http HOST:PORT [--http-allow-remote] [--http-cert PEM --http-key PEM]\n"
    "                 [--http-passwords FILE] [--http-metrics-token FILE] [--http-host-name NAME]...]\n"
    "                [--retention Nd|Nh] [--stitch-window SECONDS] [--force]\n";

namespace {

struct ServeOptions {
  ServerOptions events;
  std::string db;
  std::string http;  // the viewer's address; none: no viewer
  ViewerOptions viewer;
  bool listen = true;
  uint32_t retention = 0;  // seconds; 0 keeps everything
  bool stitchWindowGiven = false;
  bool force = false;  // start on a store the quick check calls damaged
};

void readServeOption(ArgReader& args, const std::string& a, ServeOptions& o) {
  if (a == "--db") {
    o.db = args.value();
  } else if (a == "--listen") {
    const std::string address = args.value();
    if (!parseListen(address, o.events))
      throw BadArguments("bad listen address '" + address + "' (tcp:HOST:PORT or tls:HOST:PORT)");
  } else if (a == "--http") {
    o.http = args.value();
  } else if (a == "--http-allow-remote") {
    o.viewer.allowRemote = true;
  } else if (a == "--http-cert") {
    o.viewer.certFile = args.value();
  } else if (a == "--http-key") {
    o.viewer.keyFile = args.value();
  } else if (a == "--http-passwords") {
    o.viewer.passwordFile = args.value();
  } else if (a == "--http-metrics-token") {
    o.viewer.metricsTokenFile = args.value();
  } else if (a == "--http-host-name") {
    o.viewer.hostNames.push_back(args.value());
  } else if (a == "--retention") {
    const std::string value = args.value();
    if (!parseRetention(value, o.retention))
      throw BadArguments("bad retention '" + value + "' for --retention (a number of days or hours: 30d, 12h)");
  } else if (a == "--stitch-window") {
    const std::string value = args.value();
    if (!parseStitchWindow(value, o.viewer.stitching.windowSeconds))
      throw BadArguments("bad stitch window '" + value + "' for --stitch-window (seconds, 0 to " +
                         std::to_string(kMaxStitchWindowSeconds) + ")");
    o.stitchWindowGiven = true;
  } else if (a == "--force") {
    o.force = true;
  } else if (a == "--no-listen") {
    o.listen = false;
  } else {
    throw BadArguments("unknown option '" + a + "'");
  }
}

ServeOptions readServeOptions(int argc, char** argv) {
  ServeOptions o;
  ArgReader args(argc, argv, {"--listen", "--http-host-name"});
  while (!args.done()) {
    const std::string a = args.option();
    int i = args.index();
    std::string error;
    OptionResult taken = takeEventOption(i, argc, argv, o.events, error);
    if (taken == OptionResult::kBad) throw BadArguments(error);
    if (taken == OptionResult::kTaken) {
      args.resumeAt(i + 1);
      continue;
    }
    readServeOption(args, a, o);
  }
  if (std::string error; !checkEventSecurity(o.events.security, error)) throw BadArguments(error);
  if (!o.http.empty()) {
    std::string error;
    if (!parseHttpAddress(o.http, o.viewer, error) || !checkViewerOptions(o.viewer, error))
      throw BadArguments("--http: " + error);
  }
  if (!o.listen && o.retention != 0)
    throw BadArguments("--retention prunes while events are taken; it does not go with --no-listen");
  const ViewerOptions& v = o.viewer;
  if (o.http.empty() && (!o.listen || v.allowRemote || !v.certFile.empty() || !v.keyFile.empty() ||
                         !v.passwordFile.empty() || !v.metricsTokenFile.empty() || !v.hostNames.empty() ||
                         o.stitchWindowGiven))
    throw BadArguments("--no-listen and the --http-... options go with --http HOST:PORT");
  return o;
}

std::string makeDefaultStoreDirectory() {
  std::string dir = trelmon::platform::root_directory() + "/ttserver";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the store opens
  return dir + "/events.db";
}

// The viewer beside the event port, or alone until SIGINT or SIGTERM.
int serveWithViewer(const ServeOptions& o, Store& store) {
  // Without listening for events, the main thread only waits for the stop signal;
  // it is blocked before the viewer's threads start, so they inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (!o.listen) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  Viewer viewer(openStore(o.db, StoreAccess::ReadOnly));
  std::string error;
  if (!viewer.start(o.viewer, error)) {
    std::fprintf(stderr, "ttserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("ttserver viewer on %s (read-only, %s%s), store %s\n", viewer.url().c_str(),
              viewer.loopbackOnly() ? "loopback only" : "open to other hosts",
              o.viewer.passwordFile.empty() ? "" : ", login required", store.describe().c_str());
  std::fflush(stdout);
  int rc = 0;
  if (o.listen) {
    rc = runServer(o.events, store);
  } else {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "ttserver: stopped\n");
  }
  viewer.stop();
  return rc;
}

}  // namespace

int serveCommand(int argc, char** argv) {
  ServeOptions o;
  try {
    o = readServeOptions(argc, argv);
  } catch (const BadArguments& e) {
    return refuseArguments("", e.what(), kServeUsage);
  }
  // The viewer's files are checked before a store is opened or made.
  if (std::string error; !o.viewer.metricsTokenFile.empty() && !ScrapeToken().load(o.viewer.metricsTokenFile, error)) {
    std::fprintf(stderr, "ttserver: %s\n", error.c_str());
    return 1;
  }
  // The event port's key, certificate and token are checked before a store is made.
  if (EventSecrets secrets; o.listen) {
    std::string error;
    if (!loadEventSecrets(o.events.security, secrets, error)) {
      std::fprintf(stderr, "ttserver: %s\n", error.c_str());
      return 1;
    }
  }
  try {
    // Only a server that takes events makes its store; a viewer alone needs one there.
    if (o.db.empty()) o.db = o.listen ? makeDefaultStoreDirectory() : defaultStorePath();
    if (const std::string why = storePathProblem(o.db, o.listen); !why.empty()) {
      std::fprintf(stderr, "ttserver: %s\n", why.c_str());
      return 1;
    }
    std::unique_ptr<Store> store = openStore(o.db, o.listen ? StoreAccess::ReadWrite : StoreAccess::ReadOnly);
    if (o.listen && !o.force)
      if (int refused = refuseDamagedStore(*store); refused != 0) return refused;
    // Prune progress is published with the server's other figures (/metrics).
    std::unique_ptr<RetentionPruner> pruner;
    if (o.retention != 0)
      pruner = std::make_unique<RetentionPruner>(openStore(o.db), o.retention, serverMetrics().pruned);
    // A shared database keeps closed days' summaries for every reader; a server that
    // takes events works them out beside ingest, on a connection of its own.
    std::unique_ptr<SummaryWriter> summaries;
    if (o.listen && isPostgresUri(o.db)) summaries = std::make_unique<SummaryWriter>(openStore(o.db));
    if (o.http.empty()) return runServer(o.events, *store);
    return serveWithViewer(o, *store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver: %s\n", e.what());
    return 1;
  }
}

}  // namespace trelmon::tt
