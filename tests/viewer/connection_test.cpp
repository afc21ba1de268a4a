// The viewer's connections in the process, with small limits: a full server makes room
// for a new client by closing the one that has waited longest, a client that sends
// nothing is closed after the request deadline, and oversized or malformed requests
// get their refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "secure_viewer.h"
#include "viewer/fair_queue.h"
#include "viewer/viewer.h"
#include "viewer/viewer_http.h"

namespace trelmon::testing {
namespace {

class ViewerConnections : public ::testing::Test {
 protected:
  void start(std::chrono::seconds requestTimeout) {
    tt::ViewerOptions options;
    options.port = 0;
    options.maxConnections = 4;
    options.requestTimeout = requestTimeout;
    std::string error;
    viewer_ = std::make_unique<tt::Viewer>(tt::openSqliteStore(root_.path() + "/events.db"));
    ASSERT_TRUE(viewer_->start(options, error)) << error;
    port_ = std::atoi(viewer_->url().c_str() + viewer_->url().rfind(':') + 1);
  }

  // A connected socket that has sent text (nothing when empty).
  int connectAndSend(const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!text.empty()) {
      EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    fds_.push_back(fd);
    return fd;
  }

  // What the server sends until it closes the connection (or 20 s pass).
  static std::string readToClose(int fd) {
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<size_t>(n));
    return n == 0 ? text : text + "<no close>";
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  TempRoot root_;
  std::unique_ptr<tt::Viewer> viewer_;
  int port_ = 0;
  std::vector<int> fds_;
};

TEST_F(ViewerConnections, AFullServerClosesTheLongestWaitingToAnswerANewClient) {
  start(std::chrono::seconds(60));
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connectAndSend(i % 2 ? "GET / HTTP/1.1\r\nHo" : ""));
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(false);
  auto res = client.Get("/api/transactions?limit=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(readToClose(silent[0]), "");  // the first to wait went first
}

TEST_F(ViewerConnections, AnHttp10RequestWithoutHostIsAnswered) {
  start(std::chrono::seconds(60));
  std::string answer = readToClose(connectAndSend("GET /api/transactions HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer.substr(0, 200);
}

TEST_F(ViewerConnections, ASilentClientIsClosedAfterTheRequestDeadline) {
  start(std::chrono::seconds(1));
  int fd = connectAndSend("GET /api/transactions HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(readToClose(fd), "");
}

TEST_F(ViewerConnections, OversizedAndMalformedRequestsAreRefused) {
  start(std::chrono::seconds(60));
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" + std::string(3000, 'x'),
       "HTTP/1.1 413 "},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/transactions?flowName=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
      {"DELETE /api/transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
      // HTTP/1.1 names exactly one Host; an HTTP/1.0 request may name none.
      {"GET /api/transactions HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET /api/transactions HTTP/1.1\r\nHost: attacker.example\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string answer = readToClose(connectAndSend(c.request));
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Security-Policy: "), std::string::npos);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos);
  }
}

// Logins are checked on their own thread while the loop goes on answering: logins from
// several clients at once, right and wrong, and requests with and without a session.
TEST(ViewerLoginThreads, LoginsAtOnceEachGetTheirOwnAnswer) {
  SecureViewer files;
  ASSERT_EQ(files.makeFiles(), "");
  tt::ViewerOptions options;
  options.port = 0;
  options.certFile = files.cert();
  options.keyFile = files.key();
  options.passwordFile = files.passwords();
  tt::Viewer viewer(tt::openSqliteStore(files.dir() + "/events.db"));
  std::string error;
  ASSERT_TRUE(viewer.start(options, error)) << error;
  int port = std::atoi(viewer.url().c_str() + viewer.url().rfind(':') + 1);
  auto client = [&] {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(files.cert().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(60, 0);
    return c;
  };
  constexpr int kClients = 4;
  std::vector<int> loginStatus(kClients), listStatus(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::string password = i % 2 ? "wrong" : SecureViewer::kPassword;
      auto res = client()->Post("/api/login", httplib::Params{{"user", SecureViewer::kUser}, {"password", password}});
      loginStatus[i] = res ? res->status : -1;
      std::string cookie = res ? res->get_header_value("Set-Cookie") : "";
      auto list = client()->Get("/api/transactions", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
      listStatus[i] = list ? list->status : -1;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(loginStatus[i], i % 2 ? 401 : 200) << i;
    EXPECT_EQ(listStatus[i], i % 2 ? 401 : 200) << i;
  }
  viewer.stop();
}

// Where a request says it is addressed decides what it may read: HTTP/1.1 asks for one
// Host, and the refusal says what was wrong, whether the viewer serves loopback or
// other hosts by name.
TEST(ViewerHostHeader, NoHostOrTwoAreRefusedWithTheirReason) {
  TempRoot root;
  namespace http = boost::beast::http;
  struct Case {
    bool loopback;
    std::vector<std::string> hosts;
    unsigned version;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {false, {}, 11, 400, "an HTTP/1.1 request needs a Host header"},
      {false, {"viewer.test", "viewer.test"}, 11, 400, "more than one Host header"},
      {false, {"viewer.test", "attacker.example"}, 11, 400, "more than one Host header"},
      {false, {"attacker.example"}, 11, 403, "a host name the viewer serves"},
      {false, {}, 10, 403, "a host name the viewer serves"},
      {false, {"viewer.test"}, 11, 200, ""},
      {true, {}, 11, 400, "an HTTP/1.1 request needs a Host header"},
      {true, {"127.0.0.1", "localhost"}, 11, 400, "more than one Host header"},
      {true, {}, 10, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loopback ? "loopback" : "remote") + " with " + std::to_string(c.hosts.size()) +
                 " Host headers, HTTP/" + std::to_string(c.version));
    tt::ViewerAccess access;
    access.loopback = c.loopback;
    access.hostNames = {"viewer.test"};
    tt::ViewerHttp viewer;
    std::string error;
    ASSERT_TRUE(viewer.open(tt::openSqliteStore(root.path() + "/events.db"), access, tt::StitchRules{}, error)) << error;
    tt::HttpRequest request{http::verb::get, "/", c.version};
    for (const std::string& host : c.hosts) request.insert(http::field::host, host);
    tt::HttpAnswer answer = viewer.answer(request, "192.0.2.7");
    ASSERT_FALSE(answer.slowPart);
    EXPECT_EQ(answer.response.result_int(), c.status);
    EXPECT_NE(answer.response.body().find(c.error), std::string::npos) << answer.response.body();
  }
}

// Password checks take addresses in turn: one flooding the queue waits for the others.
TEST(ViewerFairQueue, KeysTakeTurns) {
  std::mutex mutex;
  std::condition_variable released;
  bool started = false, go = false;
  std::string order;
  tt::FairQueue queue;
  // The first job holds the worker until every other job is queued.
  queue.post("a", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    started = true;
    released.notify_all();
    released.wait(lock, [&] { return go; });
    order += "a";
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(60), [&] { return started; }));
  }
  for (int i = 0; i < 4; ++i) queue.post("a", [&] { order += "a"; });
  queue.post("b", [&] { order += "b"; });
  queue.post("c", [&] { order += "c"; });
  queue.post("b", [&] { order += "b"; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  released.notify_all();
  queue.join();
  // "a" left the turns when its only job started; its four later jobs take one turn
  // each among "b" and "c".
  EXPECT_EQ(order, "aabcabaa");
}

// Forty addresses guessing five times each, all at once, while a user logs in from an
// address of their own: each address has one check queued at a time, so the user waits
// behind at most one check per guessing address and is let in.
TEST(ViewerLoginThreads, AFloodOfBadLoginsNeverRefusesAGoodOneFromAnotherAddress) {
  SecureViewer files;
  ASSERT_EQ(files.makeFiles(), "");
  tt::ViewerOptions options;
  options.port = 0;
  options.certFile = files.cert();
  options.keyFile = files.key();
  options.passwordFile = files.passwords();
  options.requestTimeout = std::chrono::seconds(120);
  options.writeTimeout = std::chrono::seconds(120);
  tt::Viewer viewer(tt::openSqliteStore(files.dir() + "/events.db"));
  std::string error;
  ASSERT_TRUE(viewer.start(options, error)) << error;
  const int port = std::atoi(viewer.url().c_str() + viewer.url().rfind(':') + 1);
  // A client whose connections come from address (any of 127.0.0.0/8 is loopback).
  auto login = [&](const std::string& address, const std::string& password) {
    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path(files.cert().c_str());
    c.enable_server_certificate_verification(true);
    c.set_interface(address);
    c.set_read_timeout(300, 0);
    auto res = c.Post("/api/login", httplib::Params{{"user", SecureViewer::kUser}, {"password", password}});
    return res ? res->status : -1;
  };
  constexpr int kAddresses = 40, kGuesses = 5;
  std::mutex mutex;
  std::condition_variable answered;
  std::map<int, int> statuses;  // of the guesses
  std::vector<std::thread> flood;
  for (int a = 0; a < kAddresses; ++a) {
    for (int g = 0; g < kGuesses; ++g) {
      flood.emplace_back([&, a, g] {
        const int status = login("127.0.0." + std::to_string(2 + a), "guess" + std::to_string(g));
        std::lock_guard<std::mutex> lock(mutex);
        ++statuses[status];
        answered.notify_all();
      });
    }
  }
  {
    // The flood is under way once the first guess has been answered.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(120), [&] { return !statuses.empty(); }));
  }
  EXPECT_EQ(login("127.0.0.200", SecureViewer::kPassword), 200);
  for (std::thread& t : flood) t.join();
  // Each guess was checked and refused (401), or turned away unchecked while its
  // address had one queued (429); none found the server too busy (503).
  EXPECT_EQ(statuses[401] + statuses[429], kAddresses * kGuesses) << "503: " << statuses[503] << ", failed: " << statuses[-1];
  EXPECT_GE(statuses[401], kAddresses);
  viewer.stop();
}

}  // namespace
}  // namespace trelmon::testing
