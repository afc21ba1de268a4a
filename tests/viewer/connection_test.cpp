// The viewer's connections in the process, with small limits: a full server makes room
// for a new client by closing the one that has waited longest, a client that sends
// nothing is closed after the request deadline, and oversized or malformed requests
// get their refusal.
#include <gtest/gtest.h>

#include "secure_viewer.h"
#include "viewer/viewer.h"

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

}  // namespace
}  // namespace trelmon::testing
