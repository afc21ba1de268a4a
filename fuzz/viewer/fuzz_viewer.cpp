// Request bytes parsed as the viewer's connections parse them, then answered by a viewer
// open on loopback or by one that asks for a login over TLS (the first byte chooses).
// Properties: every answer carries the security headers and a JSON or page body of
// its stated length; the login viewer never answers the API without a session, which
// the fuzzer cannot guess.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "viewer/viewer_http.h"

using namespace trelmon::tt;
namespace http = boost::beast::http;

namespace {

struct Viewers {
  ViewerHttp open, guarded;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_viewer: %s\n", what);
  std::abort();
}

// A store with a few transactions and a password file whose hash is cheap to check
// (the lowest cost libsodium allows), in a directory of their own.
Viewers& viewers() {
  static Viewers* made = [] {
    char pattern[] = "/tmp/fuzz-viewer-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    std::string dir = pattern;
    std::string db = dir + "/events.db";
    {
      std::unique_ptr<Store> store = openSqliteStore(db);
      std::vector<IncomingEvent> events(6);
      for (size_t i = 0; i < events.size(); ++i) {
        events[i].session.fill(1);
        events[i].seq = i + 1;
        events[i].event.type = i % 2 ? 4 : 0;
        events[i].event.seconds = 1700000000u + static_cast<uint32_t>(i);
        events[i].event.verticalLinkId = "FlowID=f" + std::to_string(i / 2);
        events[i].event.horizontalStitchIds = {{"MessageID", "m" + std::to_string(i % 3)}};
        events[i].event.verticalContext = {{"TransactionName", "Flow<" + std::to_string(i) + ">"}};
      }
      store->insertBatch(events);
    }
    if (sodium_init() < 0) fail("sodium_init");
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) fail("hash");
    std::string passwords = dir + "/passwords";
    std::ofstream(passwords) << "user:" << hash << "\n";
    ::chmod(passwords.c_str(), 0600);
    auto* v = new Viewers;
    std::string error;
    ViewerAccess open;
    ViewerAccess guarded;
    guarded.hostNames = {"viewer.test"};
    guarded.tls = true;
    guarded.passwordFile = passwords;
    if (!v->open.open(openSqliteStore(db), open, StitchRules{}, error) ||
        !v->guarded.open(openSqliteStore(db), guarded, StitchRules{}, error))
      fail(error.c_str());
    return v;
  }();
  return *made;
}

void check(const HttpResponse& res, bool guarded, const std::string& target) {
  for (const char* name : {"Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy"})
    if (res.find(name) == res.end()) fail("an answer without a security header");
  if (res.find(http::field::content_length) == res.end() ||
      std::to_string(res.body().size()) != std::string(res[http::field::content_length]))
    fail("an answer whose length is not its body's");
  bool api = target.rfind("/api/", 0) == 0;
  if (api && !nlohmann::json::accept(res.body())) fail("an API answer that is not JSON");
  bool session = target.rfind("/api/login", 0) == 0 || target.rfind("/api/logout", 0) == 0;
  if (guarded && api && !session && res.result() == http::status::ok)
    fail("the API answered without a session");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool guarded = data[0] & 1;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  parser.eager(true);
  boost::beast::error_code ec;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left > 0 && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(p, left), ec);
    if (ec || used == 0) break;
    p += used;
    left -= used;
  }
  if (!parser.is_done()) return 0;
  const HttpRequest& request = parser.get();
  ViewerHttp& viewer = guarded ? viewers().guarded : viewers().open;
  HttpAnswer answer = viewer.answer(request, "192.0.2.1");
  HttpResponse res = answer.slowPart ? answer.slowPart() : std::move(answer.response);
  check(res, guarded, std::string(request.target()));
  return 0;
}
