// The viewer's HTTP side: the JSON API (list and search, one transaction, the path of
// linked flows) and the embedded page. Only GET is served; nothing writes the store.
#include "viewer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <set>

#include "render.h"
#include "web_files.h"

namespace trelmon::tt {

namespace {

// Longest query value accepted. Longer values are refused with 400 before any parsing, so later
// steps such as stoull and strptime only ever see short text.
constexpr size_t kMaxParamLength = 1024;
// Largest page a list request may ask for. A limit of 201 is refused, and with no limit given the
// page size is 50.
constexpr uint32_t kMaxPageSize = 200;
// Counts the start flow too. A path view therefore holds at most 32 flows, and reaching the cap
// sets "truncated".
constexpr size_t kMaxPathFlows = 32;  // flows one path view follows at most

// A request the viewer refuses, with the status and message it answers.
struct BadRequest {
  int status;
  std::string message;
};

// Any 127.x.y.z address counts, because the top byte of the host-order IPv4 value is compared with
// 127. For IPv6 only ::1 counts. Names such as "localhost" are not parsed here and return false,
// so callers test for that name themselves.
bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The empty string is not all digits, so callers that use this as a format check also refuse empty
// input.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Seconds since 1970, or UTC text YYYY-MM-DDTHH:MM[:SS][Z].
bool parseTime(const std::string& text, uint32_t& out) {
  // At most ten digits, and no more than 0xFFFFFFFF. "4294967295" is accepted and "4294967296" is
  // refused, so a value always fits in uint32_t.
  if (allDigits(text)) {
    if (text.size() > 10) return false;
    unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  // The format with seconds is tried first. Text without seconds fails it and is then read by the
  // shorter format. The only thing allowed after the parsed text is an optional 'Z'.
  for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M"}) {
    struct tm tmv {};
    const char* end = strptime(text.c_str(), format, &tmv);
    if (end == nullptr || !(*end == '\0' || (end[0] == 'Z' && end[1] == '\0'))) continue;
    // timegm reads the fields as UTC. Times before 1970 or past the uint32_t range are refused
    // rather than wrapped.
    time_t t = timegm(&tmv);
    if (t < 0 || t > 0xFFFFFFFFll) return false;
    out = static_cast<uint32_t>(t);
    return true;
  }
  return false;
}

// An identifier as typed: "0x" and an even number of hex digits are the bytes they
// spell (the form the viewer shows binary values in); anything else is the text itself.
std::string identifierBytes(const std::string& text) {
  // Only "0x" followed by at least one pair of hex digits is converted. "0xabc" has an odd length
  // and "0xzz" has a non-hex digit, so both stay as typed.
  if (text.size() < 4 || text.size() % 2 != 0 || text.compare(0, 2, "0x") != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
    return text;
  std::string out;
  // Each pair of digits becomes one byte: "0x00ff" gives the two bytes 0x00 and 0xff.
  for (size_t i = 2; i < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The query parameters of a request, each named at most once and each one known.
std::map<std::string, std::string> params(const httplib::Request& req, std::initializer_list<const char*> known) {
  std::map<std::string, std::string> out;
  for (const auto& param : req.params) {
    const std::string& name = param.first;
    const std::string& value = param.second;
    bool ok = std::any_of(known.begin(), known.end(), [&](const char* k) { return name == k; });
    // The unknown name is echoed back, so it is cut to 64 characters and rendered printable first.
    if (!ok) throw BadRequest{400, "unknown parameter '" + renderValue(name.substr(0, 64)) + "'"};
    if (value.size() > kMaxParamLength)
      throw BadRequest{400, "parameter '" + name + "' is longer than " + std::to_string(kMaxParamLength)};
    // emplace reports false when the name is already present, and that duplicate is refused rather
    // than overwritten.
    if (!out.emplace(name, value).second) throw BadRequest{400, "parameter '" + name + "' given twice"};
  }
  return out;
}

// Returns fallback when the parameter is absent. Otherwise the value must be digits within [low,
// high].
uint64_t number(const std::map<std::string, std::string>& p, const char* name, uint64_t fallback, uint64_t low,
                uint64_t high) {
  auto it = p.find(name);
  if (it == p.end()) return fallback;
  // The length check of at most nine digits runs before stoull, so the conversion cannot overflow.
  // That is also why 999999999 is the largest value any caller can pass as high.
  if (!allDigits(it->second) || it->second.size() > 9 || std::stoull(it->second) < low ||
      std::stoull(it->second) > high)
    throw BadRequest{400, std::string("parameter '") + name + "' must be a number from " + std::to_string(low) +
                              " to " + std::to_string(high)};
  return std::stoull(it->second);
}

std::string requiredFlowId(const std::map<std::string, std::string>& p) {
  auto it = p.find("flowId");
  if (it == p.end() || it->second.empty()) throw BadRequest{400, "parameter 'flowId' is required"};
  return identifierBytes(it->second);
}

TransactionQuery listQuery(const httplib::Request& req) {
  auto p = params(req, {"flowId", "messageId", "zkmbid", "sfid", "flowName", "from", "to", "offset", "limit"});
  TransactionQuery q;
  // An empty field is no condition, as a form sends it.
  auto text = [&](const char* name, std::optional<std::string>& field, bool identifier) {
    auto it = p.find(name);
    // The four identifier fields accept the "0x" hex form. flowName is always matched as plain
    // text.
    if (it != p.end() && !it->second.empty()) field = identifier ? identifierBytes(it->second) : it->second;
  };
  text("flowId", q.flowId, true);
  text("messageId", q.messageId, true);
  text("zkmbid", q.zkmbid, true);
  text("sfid", q.sfid, true);
  text("flowName", q.flowName, false);
  // from and to share one parsing path, and each writes through a pointer into its own optional
  // field of q.
  for (auto [name, field] : {std::pair{"from", &q.fromSeconds}, std::pair{"to", &q.toSeconds}}) {
    auto it = p.find(name);
    if (it == p.end() || it->second.empty()) continue;
    uint32_t t = 0;
    if (!parseTime(it->second, t))
      throw BadRequest{400, std::string("parameter '") + name +
                                "' must be seconds since 1970 or YYYY-MM-DDTHH:MM[:SS] (UTC)"};
    *field = t;
  }
  // Equal from and to is allowed; only a reversed range is refused.
  if (q.fromSeconds && q.toSeconds && *q.fromSeconds > *q.toSeconds)
    throw BadRequest{400, "parameter 'from' is later than 'to'"};
  q.offset = number(p, "offset", 0, 0, 999999999);
  q.limit = static_cast<uint32_t>(number(p, "limit", 50, 1, kMaxPageSize));
  return q;
}

}  // namespace

// Shared by every handler thread of the HTTP server. Each handler parses and checks its request
// before taking the mutex, so a malformed request never waits for the store.
struct Viewer::State {
  std::mutex mutex;  // guards store: one query at a time on the viewer's connection
  std::unique_ptr<Store> store;
  // Set by start from the bind address. The pre-routing handler reads it to decide whether to
  // check the Host header.
  bool loopbackOnly = true;

  nlohmann::json list(const httplib::Request& req) {
    TransactionQuery q = listQuery(req);
    std::lock_guard<std::mutex> lock(mutex);
    TransactionPage page = store->findTransactions(q);
    nlohmann::json items = nlohmann::json::array();
    for (const TransactionSummary& s : page.items) items.push_back(summaryJson(s));
    // "more" comes from the store's page and tells the page whether another page follows. offset
    // and limit echo the values that were actually used after defaults were applied.
    return {{"transactions", std::move(items)}, {"offset", q.offset},          {"limit", q.limit},
            {"more", page.more},               {"malformedFrames", store->badFrameCount()}};
  }

  nlohmann::json one(const httplib::Request& req) {
    std::string flowId = requiredFlowId(params(req, {"flowId"}));
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<Transaction> t = store->transaction(flowId);
    // The FlowID is rendered before it is quoted, because it may hold raw bytes decoded from the
    // "0x" form.
    if (!t) throw BadRequest{404, "no transaction with FlowID " + renderValue(flowId)};
    nlohmann::json events = nlohmann::json::array();
    for (const StoredEvent& e : t->events) events.push_back(eventJson(e));
    return {{"transaction", summaryJson(t->summary)}, {"events", std::move(events)}};
  }

  // The flows joined to one flow through shared identifiers, followed link by link
  // (a request, the flow that served it, the reply's flow, ...), in time order.
  nlohmann::json path(const httplib::Request& req) {
    // The walk is breadth-first. Each flow taken from the queue contributes its summary and its
    // links, and the unseen ends of those links are queued. queued records every flow ever queued,
    // so no flow is fetched twice even when links form cycles.
    std::string start = requiredFlowId(params(req, {"flowId"}));
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, TransactionSummary> flows;
    std::vector<Link> links;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seenLinks;
    std::deque<std::string> queue{start};
    std::set<std::string> queued{start};
    bool truncated = false;
    while (!queue.empty()) {
      std::string flow = queue.front();
      queue.pop_front();
      std::optional<Transaction> t;
      TransactionQuery q;
      q.flowId = flow;
      q.limit = 1;
      // A query limited to one row serves as a lookup of a single flow's summary without loading
      // its events.
      TransactionPage page = store->findTransactions(q);
      if (page.items.empty()) {
        // Only a missing start flow is an error. A linked flow with no row of its own is skipped,
        // and the links to it are dropped when the answer is built.
        if (flow == start) throw BadRequest{404, "no transaction with FlowID " + renderValue(flow)};
        continue;
      }
      flows[flow] = page.items.front();
      QueryFilter f;
      f.flowId = flow;
      for (Link& l : store->links(f)) {
        // The same link is returned when querying from either of its ends. The set keeps only its
        // first copy, so each link is listed once.
        if (!seenLinks.insert({l.kind, l.value, l.fromFlow, l.toFlow}).second) continue;
        for (const std::string* next : {&l.fromFlow, &l.toFlow}) {
          if (queued.count(*next) != 0) continue;
          // When the cap is reached, further new flows are not queued, but the link itself is
          // still recorded.
          if (queued.size() >= kMaxPathFlows) {
            truncated = true;
            continue;
          }
          queued.insert(*next);
          queue.push_back(*next);
        }
        links.push_back(std::move(l));
      }
    }
    std::vector<const TransactionSummary*> ordered;
    // flows is a map, so this starts in FlowID order. The stable sort then orders by first time
    // (seconds, then fraction), and flows with equal times keep their FlowID order.
    for (const auto& [id, s] : flows) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(), [](const TransactionSummary* a, const TransactionSummary* b) {
      return a->firstSeconds != b->firstSeconds ? a->firstSeconds < b->firstSeconds
                                                : a->firstFraction < b->firstFraction;
    });
    nlohmann::json jflows = nlohmann::json::array(), jlinks = nlohmann::json::array();
    for (const TransactionSummary* s : ordered) jflows.push_back(summaryJson(*s));
    for (const Link& l : links) {
      // A link to a flow that is not followed (over the limit) is left out of the picture.
      if (flows.count(l.fromFlow) == 0 || flows.count(l.toFlow) == 0) continue;
      jlinks.push_back({{"kind", l.kind}, {"value", renderValue(l.value)}, {"from", renderValue(l.fromFlow)},
                        {"to", renderValue(l.toFlow)}});
    }
    return {{"flowId", renderValue(start)}, {"flows", std::move(jflows)}, {"links", std::move(jlinks)},
            {"truncated", truncated}};
  }
};

// The split happens at the last colon, so "[::1]:8080" gives host "::1" and port "8080". A leading
// colon, as in ":8080", leaves the host empty and is refused. Port 0 is accepted and makes start
// bind any free port.
bool parseHttpAddress(const std::string& text, ViewerOptions& options, std::string& error) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "expected HOST:PORT, got '" + text + "'";
    return false;
  }
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!allDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
    error = "bad port in '" + text + "'";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!isLoopback(host) && !options.allowRemote) {
    error = "'" + host + "' is not a loopback address; the viewer serves other hosts only with --http-allow-remote";
    return false;
  }
  options.host = host;
  options.port = static_cast<int>(std::stoul(port));
  return true;
}

Viewer::Viewer(std::unique_ptr<Store> store) : state_(std::make_unique<State>()) {
  state_->store = std::move(store);
}

// stop joins the server thread before the state its handlers use is destroyed.
Viewer::~Viewer() { stop(); }

bool Viewer::loopbackOnly() const { return state_->loopbackOnly; }

bool Viewer::start(const ViewerOptions& options, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& svr = *server_;
  State& state = *state_;
  state.loopbackOnly = isLoopback(options.host);
  // Only GET requests are routed, so a request body larger than this is not needed.
  svr.set_payload_max_length(4096);
  svr.set_tcp_nodelay(true);  // small answers go out at once, not after the peer's delayed ack
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(10, 0);
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}});
  // On loopback, a page from elsewhere that renames itself to 127.0.0.1 (DNS rebinding)
  // must not read the store: only requests addressed to a loopback name are answered.
  svr.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    if (!state.loopbackOnly) return httplib::Server::HandlerResponse::Unhandled;
    std::string host = req.get_header_value("Host");
    if (!host.empty() && host.front() == '[') {
      host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "localhost" || isLoopback(host)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("{\"error\":\"requests must be addressed to a loopback host\"}\n", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Turns a State member such as list into a route handler. A BadRequest answers with its own
  // status and message, and any other std::exception answers 500.
  auto api = [&state](nlohmann::json (State::*handler)(const httplib::Request&)) {
    return [&state, handler](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json body;
      try {
        body = (state.*handler)(req);
        res.status = 200;
      } catch (const BadRequest& e) {
        res.status = e.status;
        body = {{"error", e.message}};
      } catch (const std::exception& e) {
        res.status = 500;
        body = {{"error", std::string("the store failed: ") + e.what()}};
      }
      res.set_header("Cache-Control", "no-store");
      // Stored bytes were made printable by renderValue; replace guards what slips past.
      res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                      "application/json");
    };
  };
  svr.Get("/api/transactions", api(&State::list));
  svr.Get("/api/transaction", api(&State::one));
  svr.Get("/api/path", api(&State::path));
  for (size_t i = 0; i < kWebFileCount; ++i) {
    const WebFile& f = kWebFiles[i];
    auto serve = [&f](const httplib::Request&, httplib::Response& res) {
      // Files are served from the embedded bytes with their own content type; nothing is read from
      // disk.
      res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
    };
    svr.Get(f.path, serve);
    if (std::strcmp(f.path, "/index.html") == 0) svr.Get("/", serve);
  }
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Routes and the pre-routing handler already set a JSON body for their errors, and that body
    // is kept. Only otherwise unanswered errors, such as an unknown path, get this generic one.
    if (!res.body.empty()) return;
    res.set_content("{\"error\":\"" + std::string(res.status == 404 ? "no such page" : "request refused") + "\"}\n",
                    "application/json");
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("{\"error\":\"internal error\"}\n", "application/json");
  });

  int port = options.port;
  // bind_to_any_port returns the chosen port, while bind_to_port only reports success. Both
  // outcomes end in port, where a value of zero or less means failure.
  if (port == 0) {
    port = svr.bind_to_any_port(options.host);
  } else if (!svr.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    error = "cannot bind the viewer to " + options.host + ":" + std::to_string(options.port);
    server_.reset();
    return false;
  }
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  url_ = "http://" + host + ":" + std::to_string(port) + "/";
  // The bind already succeeded, so listening on the thread cannot fail on the address. The URL
  // above can be given out as soon as start returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that already runs, so start returns once it does.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

// The server is stopped before the join, because listen_after_bind returns only once stop is
// called. stop may be called again: afterwards server_ is null and the thread can no longer be
// joined.
void Viewer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace trelmon::tt
