// The viewer's answers to HTTP requests, apart from the connections that carry them:
// who may ask (the Host a request is addressed to, the login), the routes of the API
// and of the page, and the headers every answer carries.
#pragma once
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "viewer/login_gate.h"
#include "viewer/password_file.h"
#include "viewer/scrape_token.h"
#include "viewer/viewer_api.h"

namespace trelmon::tt {

// The largest request the viewer reads: its header, and its body (a login form).
constexpr size_t kMaxRequestHeader = 8 * 1024;
constexpr size_t kMaxRequestBody = 4 * 1024;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Whom the viewer answers.
struct ViewerAccess {
  bool loopback = true;                // served on loopback: loopback names are addressed
  std::vector<std::string> hostNames;  // further names (and addresses) requests may be addressed to
  bool tls = false;                    // served over TLS
  std::string passwordFile;            // when set, the API answers only a logged-in user
  std::string metricsTokenFile;        // when set, /metrics answers only its token (or a session)
};

// One answer: the response, or the work that makes it, which is done away from the
// connections' loop on a thread of its kind: a query of the store, or a password check
// (long enough not to hold up queries either).
struct HttpAnswer {
  enum class Work { Query, Password };
  HttpResponse response;
  std::function<HttpResponse()> slowPart;
  Work work = Work::Query;
};

class ViewerHttp {
 public:
  static constexpr const char* kSessionCookie = "ttviewer_session";

  // False, with the reason in error, when the password file cannot be used.
  bool open(std::unique_ptr<StoreReader> store, const ViewerAccess& access, const StitchRules& stitching,
            std::string& error);

  // Answers one request from the client at peerAddress.
  HttpAnswer answer(const HttpRequest& request, const std::string& peerAddress);
  // An error answer with the viewer's headers (for requests that cannot be parsed).
  HttpResponse refusal(unsigned status, const std::string& message, unsigned version = 11) const;

 private:
  HttpResponse json(unsigned status, const nlohmann::json& body, const HttpRequest& request) const;
  HttpResponse staticFile(const std::string& path, const HttpRequest& request) const;
  bool addressedToUs(const HttpRequest& request) const;
  bool sameOrigin(const HttpRequest& request) const;
  std::optional<std::string> sessionToken(const HttpRequest& request) const;
  HttpAnswer login(const HttpRequest& request, const std::string& peerAddress);
  HttpResponse logout(const HttpRequest& request);
  HttpResponse apiCall(const std::string& path, const std::string& query, const HttpRequest& request);
  HttpResponse metrics(const HttpRequest& request);
  bool loggedIn(const HttpRequest& request);
  std::optional<HttpResponse> refuseScrape(const HttpRequest& request);

  ViewerAccess access_;
  std::unique_ptr<ViewerApi> api_;
  PasswordFile passwords_;
  std::unique_ptr<LoginGate> gate_;  // null when no login is asked
  ScrapeToken scrapeToken_;          // not loaded when none is asked
};

// Whether host is a loopback address (127.0.0.0/8 or ::1).
bool isLoopbackAddress(const std::string& host);

}  // namespace trelmon::tt
