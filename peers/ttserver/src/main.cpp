// ttserver: the tracking server, and its query command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/root.h"
#include "render.h"
#include "server.h"

using namespace trelmon::tt;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ttserver [--listen tcp:HOST:PORT] [--db PATH|URI]\n"
               "       ttserver query [--db PATH|URI] [--flow ID] [--since TIME] [--json]\n"
               "TIME is seconds since 1970 or YYYY-MM-DDTHH:MM:SS (UTC).\n"
               "PATH is a SQLite file; URI is a PostgreSQL connection URI (postgresql://...).\n"
               "The default store is $TRELMON_ROOT/ttserver/events.db.\n");
  return 2;
}

std::string defaultDb() {
  std::string dir = trelmon::platform::root_directory() + "/ttserver";
  std::string mk = "mkdir -p '" + dir + "'";
  (void)std::system(mk.c_str());
  return dir + "/events.db";
}

bool parseSince(const std::string& text, uint32_t& out) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 10) {
    unsigned long v = std::stoul(text);
    if (v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  struct tm tmv {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
  if (end == nullptr || *end != '\0') return false;
  time_t t = timegm(&tmv);
  if (t < 0) return false;
  out = static_cast<uint32_t>(t);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool query = argc > 1 && std::strcmp(argv[1], "query") == 0;
  ServerOptions options;
  QueryFilter filter;
  std::string db;
  bool json = false;
  for (int i = query ? 2 : 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasNext = i + 1 < argc;
    if (a == "--db" && hasNext) {
      db = argv[++i];
    } else if (!query && a == "--listen" && hasNext) {
      if (!parseListen(argv[++i], options)) {
        std::fprintf(stderr, "ttserver: bad listen address '%s' (tcp:HOST:PORT)\n", argv[i]);
        return 2;
      }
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
  try {
    if (db.empty()) db = defaultDb();
    std::unique_ptr<Store> store = openStore(db);
    if (query) {
      std::string out = json ? renderJson(*store, filter) : renderText(*store, filter);
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
    return runServer(options, *store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver: %s\n", e.what());
    return 1;
  }
}
