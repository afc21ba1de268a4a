// Routing and access checks of the viewer. Every answer, refusals included, carries
// the same security headers; API answers are never cached.
#include "viewer/viewer_http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>

#include "operations/server_metrics.h"
#include "viewer/web_files.h"

namespace trelmon::tt {

namespace http = boost::beast::http;

namespace {

// Limits the page to scripts, styles, images and fetches from the viewer's own origin (images may
// also be data: URLs), and forbids framing, form submission and a changed base URL;
// addSecurityHeaders puts it on every response.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Each char is taken as unsigned char so bytes above 127 reach std::tolower as non-negative
// values; only ASCII letters change.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The name part of a Host header ("[::1]:8080" is "::1", "Example:80" is "example").
std::string hostName(const std::string& host) {
  // A bracketed IPv6 literal yields the text inside the brackets: "[::1]:8080" has close = 4, so
  // substr(1, 3) is "::1"; with no ']' the rest after '[' is taken.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return lower(host.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  // Otherwise the name is cut at the first colon; with no colon find gives npos and the whole
  // value is kept, and an absent Host gives an empty name.
  return lower(host.substr(0, host.find(':')));
}

void addSecurityHeaders(HttpResponse& res, bool tls) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  // Strict-Transport-Security is sent only over TLS; 31536000 s is 365 days.
  if (tls) res.set("Strict-Transport-Security", "max-age=31536000");
}

// Yields the first header of that kind, or an empty string when there is none, so callers treat a
// missing header like an empty one.
std::string header(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

// HTTP/1.1 asks for exactly one Host header; a request with two could be read as
// addressed to either, and one with none says nothing of where it was sent.
std::optional<std::string> hostHeaderProblem(const HttpRequest& request) {
  // A request with no Host passes only below HTTP/1.1, where request.version() is 10 or less.
  const auto hosts = request.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return "the request has more than one Host header";
  if (hosts.first == hosts.second && request.version() >= 11) return "an HTTP/1.1 request needs a Host header";
  return std::nullopt;
}

}  // namespace

bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Only ::1 counts for IPv6; text that parses as neither family, "localhost" included, is false.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool ViewerHttp::open(std::unique_ptr<StoreReader> store, const ViewerAccess& access, const StitchRules& stitching,
                      std::string& error) {
  access_ = access;
  // Names are lowered once here so they compare equal to hostName's lowered result whatever their
  // case.
  for (std::string& name : access_.hostNames) name = lower(name);
  if (!access.passwordFile.empty()) {
    if (!passwords_.load(access.passwordFile, error)) return false;
    // gate_ is made only once the password file has loaded; while it is null, answer asks for no
    // login.
    gate_ = std::make_unique<LoginGate>(passwords_);
  }
  if (!access.metricsTokenFile.empty() && !scrapeToken_.load(access.metricsTokenFile, error)) return false;
  // The store reaches the API only after both files have loaded; an early false return does not
  // take it.
  api_ = std::make_unique<ViewerApi>(std::move(store), stitching);
  return true;
}

// Used when there is no parsed request, so the version is given, and the connection is always
// closed afterwards.
HttpResponse ViewerHttp::refusal(unsigned status, const std::string& message, unsigned version) const {
  HttpResponse res{static_cast<http::status>(status), version};
  addSecurityHeaders(res, access_.tls);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // The replace handler makes invalid UTF-8 in the message come out as replacement characters
  // instead of throwing.
  res.body() = nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Every JSON answer, success or error, keeps the connection open only if the request asked for
// that.
HttpResponse ViewerHttp::json(unsigned status, const nlohmann::json& body, const HttpRequest& request) const {
  HttpResponse res{static_cast<http::status>(status), request.version()};
  addSecurityHeaders(res, access_.tls);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // Stored bytes were made valid UTF-8 text by renderValue; replace guards what slips past.
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  return res;
}

HttpResponse ViewerHttp::staticFile(const std::string& path, const HttpRequest& request) const {
  for (size_t i = 0; i < kWebFileCount; ++i) {
    const WebFile& f = kWebFiles[i];
    // "/" serves the "/index.html" entry; otherwise the path must equal an entry's path exactly.
    if (path != f.path && !(path == "/" && std::strcmp(f.path, "/index.html") == 0)) continue;
    HttpResponse res{http::status::ok, request.version()};
    addSecurityHeaders(res, access_.tls);
    res.set(http::field::content_type, f.type);
    // The embedded bytes are copied into the body; unlike API answers, no Cache-Control is set.
    res.body().assign(reinterpret_cast<const char*>(f.data), f.size);
    res.keep_alive(request.keep_alive());
    res.prepare_payload();
    return res;
  }
  return json(404, {{"error", "no such page"}}, request);
}

// On loopback, a page from elsewhere that renames itself to 127.0.0.1 (DNS rebinding)
// must not read the store: only requests addressed to a loopback name, or to a name
// the viewer was given, are answered.
bool ViewerHttp::addressedToUs(const HttpRequest& request) const {
  // The name is empty when there is no Host header, which hostHeaderProblem lets through only
  // below HTTP/1.1.
  std::string name = hostName(header(request, http::field::host));
  // On loopback, an empty name, "localhost" or a loopback address literal is accepted.
  if (access_.loopback && (name.empty() || name == "localhost" || isLoopbackAddress(name))) return true;
  // Otherwise the name must exactly equal one of the lowered configured names; an empty name never
  // matches.
  return !name.empty() && std::find(access_.hostNames.begin(), access_.hostNames.end(), name) != access_.hostNames.end();
}

// A request that changes state (a login, a logout) made by a page of another origin is
// refused; browsers name the page's origin in Origin.
bool ViewerHttp::sameOrigin(const HttpRequest& request) const {
  std::string origin = header(request, http::field::origin);
  // A request without Origin is accepted.
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  return lower(origin.substr(scheme + 3)) == lower(header(request, http::field::host)) &&
         origin.compare(0, scheme, access_.tls ? "https" : "http") == 0;
}

std::optional<std::string> ViewerHttp::sessionToken(const HttpRequest& request) const {
  const std::string prefix = std::string(kSessionCookie) + "=";
  // Every Cookie header is searched, and each is split at ';' with leading spaces trimmed, so
  // "a=1; ttviewer_session=abc" gives "abc".
  for (const auto& field : request) {
    if (field.name() != http::field::cookie) continue;
    std::string cookies(field.value());
    size_t start = 0;
    while (start < cookies.size()) {
      size_t end = cookies.find(';', start);
      if (end == std::string::npos) end = cookies.size();
      std::string one = cookies.substr(start, end - start);
      one.erase(0, one.find_first_not_of(' '));
      // The first cookie with the session name wins; one with an empty value gives an empty
      // string, not nullopt.
      if (one.compare(0, prefix.size(), prefix) == 0) return one.substr(prefix.size());
      start = end + 1;
    }
  }
  return std::nullopt;
}

HttpAnswer ViewerHttp::answer(const HttpRequest& request, const std::string& peerAddress) {
  // The Host checks come before routing, so static pages are refused too when the Host is wrong.
  if (std::optional<std::string> problem = hostHeaderProblem(request))
    return {json(400, {{"error", *problem}}, request), nullptr};
  if (!addressedToUs(request))
    return {json(403,
                 {{"error", access_.loopback ? "requests must be addressed to a loopback host"
                                             : "requests must be addressed to a host name the viewer serves"}},
                 request),
            nullptr};
  std::string target(request.target());
  // "/api/path?id=7" splits into path "/api/path" and query "id=7"; with no '?', substr(0, npos)
  // keeps the whole target.
  size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);

  // Login and logout are routed before the GET-only rule below, since they take POST.
  if (path == "/api/login" || path == "/api/logout") {
    if (!gate_) return {json(404, {{"error", "this viewer asks for no login"}}, request), nullptr};
    if (request.method() != http::verb::post) {
      HttpResponse res = json(405, {{"error", "request refused"}}, request);
      res.set(http::field::allow, "POST");
      return {std::move(res), nullptr};
    }
    // The origin check follows the method check, so a wrong method gets 405 whatever its origin.
    if (!sameOrigin(request)) return {json(403, {{"error", "request from another origin"}}, request), nullptr};
    if (path == "/api/logout") return {logout(request), nullptr};
    return login(request, peerAddress);
  }
  if (request.method() != http::verb::get) {
    HttpResponse res = json(405, {{"error", "request refused"}}, request);
    res.set(http::field::allow, "GET");
    return {std::move(res), nullptr};
  }
  const bool metricsPage = path == "/metrics";
  // Static files need no login.
  if (path.compare(0, 5, "/api/") != 0 && !metricsPage) return {staticFile(path, request), nullptr};
  if (metricsPage) {
    if (std::optional<HttpResponse> refused = refuseScrape(request)) return {std::move(*refused), nullptr};
    // An empty response with a slowPart; the lambda holds its own copy of the request and a
    // pointer to this, so the ViewerHttp must outlive the work.
    return {HttpResponse{}, [this, request] { return metrics(request); }};
  }
  // The login check precedes route lookup, so an unknown /api/ path gets 401 rather than 404 when
  // no one is logged in.
  if (gate_ && !loggedIn(request)) return {json(401, {{"error", "login required"}}, request), nullptr};
  return {HttpResponse{}, [this, path, query, request] { return apiCall(path, query, request); }};
}

// Callers reach this only when gate_ is set.
bool ViewerHttp::loggedIn(const HttpRequest& request) {
  std::optional<std::string> token = sessionToken(request);
  return token && gate_->user(*token);
}

// /metrics is open unless the viewer asks for a login or a scrape token; then it takes
// the token (bearer, or basic auth's password) or a logged-in session. A scraper is told
// how to authenticate, as HTTP wants of every 401.
std::optional<HttpResponse> ViewerHttp::refuseScrape(const HttpRequest& request) {
  if (!gate_ && !scrapeToken_.loaded()) return std::nullopt;
  // A matching scrape token admits before any session is looked at.
  if (scrapeToken_.loaded() && scrapeToken_.admits(header(request, http::field::authorization))) return std::nullopt;
  if (gate_ && loggedIn(request)) return std::nullopt;
  HttpResponse res = json(401,
                          {{"error", scrapeToken_.loaded()
                                         ? "metrics need the scrape token (Authorization: Bearer, or basic auth)"
                                         : "metrics need a login; give the viewer --http-metrics-token for scrapers"}},
                          request);
  // Both schemes the token is accepted in are offered to the scraper.
  res.set(http::field::www_authenticate, "Bearer realm=\"ttserver metrics\", Basic realm=\"ttserver metrics\"");
  return res;
}

HttpResponse ViewerHttp::apiCall(const std::string& path, const std::string& query, const HttpRequest& request) {
  // The handler is chosen by exact path; unmatched API paths end in 404.
  nlohmann::json (ViewerApi::*call)(const QueryParams&) = nullptr;
  if (path == "/api/transactions") call = &ViewerApi::list;
  if (path == "/api/transaction") call = &ViewerApi::one;
  if (path == "/api/path") call = &ViewerApi::path;
  if (path == "/api/flows") call = &ViewerApi::flows;
  if (path == "/api/flow") call = &ViewerApi::flow;
  if (call == nullptr) return json(404, {{"error", "no such page"}}, request);
  try {
    // parseQueryString can throw BadRequest before the call; both land in the first handler.
    return json(200, ((*api_).*call)(parseQueryString(query)), request);
  } catch (const BadRequest& e) {
    return json(static_cast<unsigned>(e.status), {{"error", e.message}}, request);
  } catch (const std::exception& e) {
    // Other std::exception failures, such as the store's, become 500 with their message.
    return json(500, {{"error", std::string("the store failed: ") + e.what()}}, request);
  }
}

// The server's counters for a Prometheus scrape. A store that cannot tell its size or
// its parts leaves those metrics out rather than fail the scrape.
HttpResponse ViewerHttp::metrics(const HttpRequest& request) {
  std::optional<uint64_t> bytes;
  std::optional<StoreFigures> figures;
  // If storeFigures throws after storeBytes succeeded, the size is still reported and only the
  // figures are dropped.
  try {
    bytes = api_->storeBytes();
    figures = api_->storeFigures();
  } catch (const std::exception&) {
    figures.reset();
  }
  HttpResponse res{http::status::ok, request.version()};
  addSecurityHeaders(res, access_.tls);
  // The Prometheus text format, version 0.0.4.
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = renderMetrics(serverMetrics(), bytes, figures);
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  return res;
}

HttpAnswer ViewerHttp::login(const HttpRequest& request, const std::string& peerAddress) {
  std::string user, password;
  try {
    // The form body uses the query-string parser; a repeated name keeps its last value, others are
    // ignored, and an absent field leaves an empty string.
    for (auto& [name, value] : parseQueryString(request.body())) {
      if (name == "user") user = value;
      if (name == "password") password = value;
    }
  } catch (const BadRequest& e) {
    return {json(400, {{"error", e.message}}, request), nullptr};
  }
  std::chrono::seconds retryAfter{};
  // Admission is decided before any password check; a refusal never reaches the slow part.
  LoginGate::Admission admission = gate_->admit(peerAddress, retryAfter);
  if (admission != LoginGate::Admission::Admitted) {
    const bool busy = admission == LoginGate::Admission::Busy;
    const std::string why = busy ? "too many logins at once; try again shortly"
                                 : "too many login attempts; try again in " + std::to_string(retryAfter.count()) + " s";
    HttpResponse res = json(busy ? 503 : 429, {{"error", why}}, request);
    // Both 503 and 429 carry Retry-After with whatever retryAfter admit left, possibly zero.
    res.set(http::field::retry_after, std::to_string(retryAfter.count()));
    return {std::move(res), nullptr};
  }
  // The copy is used only for its version and keep-alive when the slow part builds its response.
  HttpRequest copy = request;
  copy.body().clear();  // the password goes no further than this answer
  HttpAnswer answer;
  // Password marks the work for a password-check thread, not a query thread.
  answer.work = HttpAnswer::Work::Password;
  answer.slowPart = [this, copy = std::move(copy), peerAddress, user, password]() {
            std::optional<std::string> token = gate_->login(peerAddress, user, password);
            if (!token) return json(401, {{"error", "wrong user or password"}}, copy);
            HttpResponse res = json(200, {{"user", user}}, copy);
            // Max-Age follows the gate's session life; HttpOnly hides the cookie from page scripts
            // and SameSite=Strict keeps it off cross-site requests.
            res.set(http::field::set_cookie, std::string(kSessionCookie) + "=" + *token +
                                                 "; Path=/; Max-Age=" + std::to_string(gate_->sessionLife().count()) +
                                                 "; HttpOnly; Secure; SameSite=Strict");
            return res;
          };
  return answer;
}

HttpResponse ViewerHttp::logout(const HttpRequest& request) {
  // The token is revoked if one is sent; either way the answer is 200 and Max-Age=0 clears the
  // cookie.
  if (std::optional<std::string> token = sessionToken(request)) gate_->logout(*token);
  HttpResponse res = json(200, {{"user", nullptr}}, request);
  res.set(http::field::set_cookie,
          std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  return res;
}

}  // namespace trelmon::tt
