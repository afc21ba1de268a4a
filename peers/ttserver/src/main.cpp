// ttserver: the tracking server, and its query command.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <string>

#include "otlp_export.h"
#include "password_file.h"
#include "platform/root.h"
#include "render.h"
#include "server.h"
#include "viewer.h"

using namespace trelmon::tt;

namespace {

// Prints the usage text and returns 2, the exit status for bad arguments, so every caller can
// `return usage();` directly.
int usage() {
  std::fprintf(stderr,
               "usage: ttserver [--listen tcp:HOST:PORT | --no-listen] [--db PATH|URI]\n"
               "                [--http HOST:PORT [--http-allow-remote] [--http-cert PEM --http-key PEM]\n"
               "                 [--http-passwords FILE] [--http-host-name NAME]...]\n"
               "       ttserver query [--db PATH|URI] [--flow ID] [--since TIME] [--json]\n"
               "       ttserver passwd FILE USER   (sets USER's password, read from standard input)\n"
               "       ttserver export --format otlp [--db PATH|URI] [--since TIME] [--until TIME]\n"
               "                [--flow ID] [--limit N] [--otlp-encoding protobuf|json] [--output FILE]\n"
               "                [--otlp-endpoint http://HOST:PORT [--otlp-batch-bytes N]]\n"
               "TIME is seconds since 1970 or YYYY-MM-DDTHH:MM:SS (UTC).\n"
               "PATH is a SQLite file; URI is a PostgreSQL connection URI (postgresql://...).\n"
               "The default store is $TRELMON_ROOT/ttserver/events.db.\n"
               "--http serves the read-only transaction viewer (a loopback address unless\n"
               "--http-allow-remote); --no-listen serves only the viewer, taking no events.\n"
               "--http-cert and --http-key serve it over TLS; --http-passwords asks for a login\n"
               "(over TLS only); --http-host-name names a host it is reached by. Beyond loopback\n"
               "all three are needed.\n"
               "export --format otlp writes the stitched transactions as OpenTelemetry traces (an\n"
               "OTLP/HTTP request, protobuf unless json is asked) to FILE or standard output, or\n"
               "posts them to the collector's /v1/traces in requests of at most N bytes (1 MiB;\n"
               "a larger span goes alone); --limit counts traces.\n");
  return 2;
}

// Creates the directory but ignores any error, because a failure shows up again when the store is
// opened.
std::string defaultDb() {
  std::string dir = trelmon::platform::root_directory() + "/ttserver";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the store opens
  return dir + "/events.db";
}

// Accepts either a plain count of seconds or a UTC timestamp, and rejects anything else by
// returning false with out unchanged.
bool parseSince(const std::string& text, uint32_t& out) {
  // Only all-digit text of at most 10 digits takes this path, which keeps stoul in range. The
  // check below still rejects 10-digit values above 32 bits, for example 4294967296.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 10) {
    unsigned long v = std::stoul(text);
    if (v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  struct tm tmv {};
  // strptime must consume the whole string: trailing text (`*end != '\0'`) or a parse failure
  // (nullptr) is rejected.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the fields as UTC, not local time. A result before 1970 is negative and rejected.
  time_t t = timegm(&tmv);
  if (t < 0) return false;
  out = static_cast<uint32_t>(t);
  return true;
}

// ttserver passwd FILE USER: the password is the first line of standard input.
int setPassword(int argc, char** argv) {
  // The only valid form is `ttserver passwd FILE USER`, so argv[2] is the file and argv[3] is the
  // user.
  if (argc != 4) return usage();
  std::string password;
  // fgets stores at most 1099 characters, which is what the too-long check below relies on.
  char buffer[1100];
  // From a terminal the password is asked for and not echoed.
  termios saved{};
  // Echo is turned off only when standard input is a terminal whose settings can be read; piped
  // input is read as it is.
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "password for %s: ", argv[3]);
  }
  // fgets stops after the first newline. At end of input or on a read error, the password stays
  // empty and is passed on as it is.
  if (std::fgets(buffer, sizeof buffer, stdin) != nullptr) password = buffer;
  // Echo is restored before any return below, so the terminal is never left silent.
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // A trailing newline means the whole line fit. A full 1099-character buffer without one means
  // the line was cut, so it is refused rather than saved shortened.
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  } else if (password.size() == sizeof buffer - 1) {
    std::fprintf(stderr, "ttserver passwd: the password is too long\n");
    return 1;
  }
  // Drops the carriage return of a CRLF line ending.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  if (!PasswordFile::setPassword(argv[2], argv[3], password, error)) {
    std::fprintf(stderr, "ttserver passwd: %s\n", error.c_str());
    return 1;
  }
  std::printf("ttserver passwd: %s's password set in %s\n", argv[3], argv[2]);
  return 0;
}

// ttserver export --format otlp ...
int exportStore(int argc, char** argv) {
  std::string db, format, encoding = "protobuf";
  OtlpExportOptions options;
  // Every export option takes a value, so the loop consumes pairs starting after "export". An
  // option given as the last argument goes to usage.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    // The value is taken before the option is matched, so an unknown option still consumes its
    // value and is reported together with it.
    std::string value = argv[++i];
    uint32_t seconds = 0;
    if (a == "--db") {
      db = value;
    } else if (a == "--format") {
      format = value;
    } else if (a == "--otlp-encoding") {
      encoding = value;
    } else if (a == "--output") {
      options.output = value;
    } else if (a == "--otlp-endpoint") {
      options.endpoint = value;
    } else if (a == "--otlp-batch-bytes" && !value.empty() && value.size() <= 9 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      options.batchBytes = std::stoul(value);
    } else if (a == "--flow") {
      options.flowId = value;
    } else if ((a == "--since" || a == "--until") && parseSince(value, seconds)) {
      (a == "--since" ? options.since : options.until) = seconds;
    } else if (a == "--limit" && !value.empty() && value.size() <= 18 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      options.limit = std::stoull(value);
    } else {
      std::fprintf(stderr, "ttserver export: bad option %s %s\n", a.c_str(), value.c_str());
      return 2;
    }
  }
  // Each failed check overwrites the previous one, so only the last applicable message is printed.
  // For example, a missing --format together with --otlp-encoding xml reports only the encoding.
  std::string conflict;
  if (format != "otlp") conflict = "--format otlp is needed";
  if (encoding != "protobuf" && encoding != "json") conflict = "--otlp-encoding is protobuf or json";
  if (!options.endpoint.empty() && (encoding != "protobuf" || !options.output.empty()))
    conflict = "--otlp-endpoint posts protobuf; it goes with neither --output nor --otlp-encoding json";
  if (!conflict.empty()) {
    std::fprintf(stderr, "ttserver export: %s\n", conflict.c_str());
    return 2;
  }
  options.json = encoding == "json";
  try {
    // Without --db, the default store under the root directory is used, and its directory is
    // created on the way.
    std::unique_ptr<Store> store = openStore(db.empty() ? defaultDb() : db);
    return runOtlpExport(*store, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver export: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // passwd and export have their own parsers and are dispatched before the shared option loop.
  if (argc > 1 && std::strcmp(argv[1], "passwd") == 0) return setPassword(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "export") == 0) return exportStore(argc, argv);
  // In query mode the loop starts after "query". Server-only options in query mode, and query-only
  // options otherwise, fall through to usage.
  bool query = argc > 1 && std::strcmp(argv[1], "query") == 0;
  ServerOptions options;
  QueryFilter filter;
  std::string db;
  bool json = false;
  std::string http;
  ViewerOptions viewerOptions;
  bool listen = true;
  for (int i = query ? 2 : 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails its hasNext test and ends in usage.
    bool hasNext = i + 1 < argc;
    if (a == "--db" && hasNext) {
      db = argv[++i];
    } else if (!query && a == "--listen" && hasNext) {
      if (!parseListen(argv[++i], options)) {
        std::fprintf(stderr, "ttserver: bad listen address '%s' (tcp:HOST:PORT)\n", argv[i]);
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
    } else if (!query && a == "--no-listen") {
      listen = false;
    } else if (query && a == "--flow" && hasNext) {
      filter.flowId = argv[++i];
    } else if (query && a == "--since" && hasNext) {
      uint32_t since = 0;
      if (!parseSince(argv[++i], since)) {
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
  if (!http.empty()) {
    std::string error;
    // The address is parsed first, and the combined viewer options are checked only after that.
    // Either function reports through error.
    if (!parseHttpAddress(http, viewerOptions, error) || !checkViewerOptions(viewerOptions, error)) {
      std::fprintf(stderr, "ttserver: --http: %s\n", error.c_str());
      return 2;
    }
  } else if (!listen || viewerOptions.allowRemote || !viewerOptions.certFile.empty() ||
             !viewerOptions.keyFile.empty() || !viewerOptions.passwordFile.empty() ||
             !viewerOptions.hostNames.empty()) {
    return usage();
  }
  try {
    if (db.empty()) db = defaultDb();
    // This one store serves the query, or the event server, and is also used for describe() in the
    // viewer banner.
    std::unique_ptr<Store> store = openStore(db);
    if (query) {
      std::string out = json ? renderJson(*store, filter) : renderText(*store, filter);
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
    // Without --http this is the plain event server, which returns when it stops.
    if (http.empty()) return runServer(options, *store);

    // Without listening for events, the main thread only waits for the stop signal;
    // it is blocked before the viewer's threads start, so they inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals are blocked only when there is no event server. runServer handles SIGINT and
    // SIGTERM on its own, so it needs them delivered normally.
    if (!listen) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The viewer gets its own store opened from the same path or URI, separate from the one the
    // event server writes through.
    Viewer viewer(openStore(db));
    std::string error;
    if (!viewer.start(viewerOptions, error)) {
      std::fprintf(stderr, "ttserver: %s\n", error.c_str());
      return 1;
    }
    std::printf("ttserver viewer on %s (read-only, %s%s), store %s\n", viewer.url().c_str(),
                viewer.loopbackOnly() ? "loopback only" : "open to other hosts",
                viewerOptions.passwordFile.empty() ? "" : ", login required", store->describe().c_str());
    // Flushing makes the banner appear at once even when standard output is a pipe or file.
    std::fflush(stdout);
    int rc = 0;
    if (listen) {
      rc = runServer(options, *store);
    } else {
      int sig = 0;
      // Returns when SIGINT or SIGTERM arrives, which is possible only because both are blocked in
      // this and every viewer thread.
      sigwait(&stopSignals, &sig);
      std::fprintf(stderr, "ttserver: stopped\n");
    }
    // The viewer is stopped after either the event server returns or a stop signal arrives, and
    // the server's exit status is kept.
    viewer.stop();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver: %s\n", e.what());
    return 1;
  }
}
