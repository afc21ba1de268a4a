// Who the viewer answers: a ttserver whose viewer asks for a login over TLS, the options
// it refuses to start with, and ports already served by another server.
#include <gtest/gtest.h>

#include "secure_viewer.h"
#include "ttstore/store.h"

namespace trelmon::testing {
namespace {

// The viewer's own session cookie name, so the made-up cases below send a cookie the viewer
// actually reads, only with a value it never issued.
constexpr const char* kCookie = "ttviewer_session";

// gtest builds a new fixture for each test, so every test gets its own started SecureViewer and
// begins with no sessions and no failed-login count.
class ViewerAccess : public ::testing::Test {
 protected:
  // start returns an empty string on success; the ASSERT stops the test before its body runs
  // against a viewer that did not start. viewer.test is the host name
  // AnswersOnlyTheHostNamesItServes expects to be served.
  void SetUp() override { ASSERT_EQ(viewer_.start({"--http-host-name", "viewer.test"}), ""); }
  SecureViewer viewer_;
};

TEST_F(ViewerAccess, WithoutALoginNothingOfTheStoreIsAnswered) {
  struct Case {
    const char* what;
    std::string cookie;
  };
  // Three ways to lack a login: no cookie, the right cookie name with a 64-character value that
  // was never issued, and the right name with an empty value.
  const Case cases[] = {
      {"no cookie", ""},
      {"a made-up session", std::string(kCookie) + "=" + std::string(64, 'a')},
      {"an empty session", std::string(kCookie) + "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Besides the list and the metrics, the two flow-id paths cover the single-transaction and
    // path endpoints, so no read route is left open.
    for (const char* path : {"/api/transactions", "/api/transaction?flowId=5ec00000-0000-4000-8000-000000000001",
                             "/api/path?flowId=5ec00000-0000-4000-8000-000000000001", "/metrics"}) {
      httplib::Headers headers;
      // The "no cookie" case sends no Cookie header at all, rather than an empty one.
      if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
      auto res = viewer_.client()->Get(path, headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      // A 401 status alone is not enough: the body must also leak neither the stored flow name nor
      // the word "transactions".
      EXPECT_EQ(res->body.find(SecureViewer::kFlowName), std::string::npos) << res->body;
      EXPECT_EQ(res->body.find("transactions"), std::string::npos) << res->body;
    }
  }
  // Wrong passwords and unknown users get no session.
  const std::pair<std::string, std::string> logins[] = {
      {SecureViewer::kUser, "wrong"}, {SecureViewer::kUser, ""}, {"nobody", SecureViewer::kPassword}};
  for (const auto& [user, password] : logins) {
    std::string cookie;
    // login fills the cookie only on success. Three failures stay under the five attempts that
    // FailedLoginsAreLimitedPerAddress allows, so these come back as 401, not 429.
    EXPECT_EQ(viewer_.login(user, password, &cookie), 401) << user << "/" << password;
    EXPECT_EQ(cookie, "");
  }
  // The page itself holds nothing of the store and is served to anyone.
  auto page = viewer_.client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page is recognised by its login form.
  EXPECT_NE(page->body.find("id=\"login\""), std::string::npos);
}

TEST_F(ViewerAccess, ALoginOpensTheApiUntilLogout) {
  std::string cookie;
  ASSERT_EQ(viewer_.login(SecureViewer::kUser, SecureViewer::kPassword, &cookie), 200);
  auto res = viewer_.client()->Get("/api/transactions", {{"Cookie", cookie}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(SecureViewer::kFlowId), std::string::npos);
  auto metrics = viewer_.client()->Get("/metrics", {{"Cookie", cookie}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The trailing newline makes this an exact match, so a count such as 20 would not pass as 2.
  EXPECT_NE(metrics->body.find("trelmon_ttserver_events_stored_total 2\n"), std::string::npos) << metrics->body;
  // The session cookie is kept from scripts, from plain HTTP and from other sites.
  auto login = viewer_.client()->Post("/api/login", httplib::Params{{"user", SecureViewer::kUser},
                                                                  {"password", SecureViewer::kPassword}});
  ASSERT_TRUE(login);
  // The attributes are searched with their leading "; ", so each must appear as a separate cookie
  // attribute and not inside the value.
  std::string set = login->get_header_value("Set-Cookie");
  for (const char* attribute : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(set.find(attribute), std::string::npos) << set;
  // The same security headers as on loopback, and HSTS.
  for (const char* name : {"Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy",
                           "Strict-Transport-Security", "Cache-Control"})
    EXPECT_TRUE(res->has_header(name)) << name;

  // After logout the same cookie gets 401, so the session is dropped by the server and not just
  // forgotten by the client.
  auto out = viewer_.client()->Post("/api/logout", {{"Cookie", cookie}}, "", "text/plain");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  auto after = viewer_.client()->Get("/api/transactions", {{"Cookie", cookie}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

TEST_F(ViewerAccess, FailedLoginsAreLimitedPerAddress) {
  // Five attempts, then one per twelve seconds: the sixth wrong one is refused unchecked,
  // and so is the right password, until time passes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(viewer_.login(SecureViewer::kUser, "guess" + std::to_string(i)), 401) << i;
  // The sixth attempt is posted directly instead of through login, so the Retry-After header can
  // be read.
  auto res = viewer_.client()->Post("/api/login", httplib::Params{{"user", SecureViewer::kUser}, {"password", "guess"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  // atoi gives 0 for a missing or non-numeric header, so a value above 0 means a positive number
  // of seconds was sent.
  EXPECT_GT(std::atoi(res->get_header_value("Retry-After").c_str()), 0);
  // The right password is also refused while limited, so the limit is applied before credentials
  // are checked.
  EXPECT_EQ(viewer_.login(SecureViewer::kUser, SecureViewer::kPassword), 429);
}

TEST_F(ViewerAccess, AnswersOnlyTheHostNamesItServesAndSameOriginLogins) {
  struct Case {
    const char* host;
    int status;
  };
  // Host names match case-insensitively and with the port removed. localhost is also served. A
  // name that only starts with viewer.test is refused, so the whole name is compared.
  for (const Case& c : {Case{"viewer.test", 200}, Case{"VIEWER.test:443", 200}, Case{"localhost", 200},
                        Case{"attacker.example", 403}, Case{"viewer.test.attacker.example", 403}}) {
    auto res = viewer_.client()->Get("/", {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
  }
  // A login posted with another site's Origin is refused with 403. The password here is wrong
  // anyway, so 403 rather than 401 shows the refusal comes before the check.
  httplib::Headers foreign{{"Origin", "https://attacker.example"}};
  auto res = viewer_.client()->Post("/api/login", foreign, "user=operator&password=x",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(ViewerAccess, OpensslClientVerifiesTheCertificateAndGetsThePage) {
  std::string out = viewer_.dir() + "/s_client.out";
  int rc = runCommand({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(viewer_.httpPort()),
                       "-CAfile", viewer_.cert(), "-verify_return_error", "-verify_ip", "127.0.0.1", "-ign_eof"},
                      out, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string text = readWholeFile(out);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Verify return code: 0 (ok)"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP/1.1 200 OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Protocol  : TLSv1.3"), std::string::npos) << text;
}

TEST_F(ViewerAccess, ASecondServerOnATakenPortIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string db = viewer_.dir() + "/second.db";
  // A fresh database for the second server, so only the port can make it fail.
  tt::openSqliteStore(db);  // a viewer alone needs a store to read
  const Case cases[] = {
      {"viewer port", {"--no-listen", "--db", db, "--http", "127.0.0.1:" + std::to_string(viewer_.httpPort())}},
      {"event port", {"--listen", "tcp:127.0.0.1:" + std::to_string(viewer_.eventPort()), "--db", db}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{build_dir() + "/bin/ttserver"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = viewer_.dir() + "/second.out";
    // Exit code 1 plus "already in use" in its output shows it stopped because the port was taken.
    EXPECT_EQ(runCommand(argv, out), 1);
    EXPECT_NE(readWholeFile(out).find("already in use"), std::string::npos) << readWholeFile(out);
  }
  // The first server goes on answering alone.
  std::string cookie;
  // A full login still succeeds on the first viewer after both refused starts.
  EXPECT_EQ(viewer_.login(SecureViewer::kUser, SecureViewer::kPassword, &cookie), 200);
}

// Options the viewer refuses before it binds anything.
TEST(ViewerOptions, RemoteServingNeedsTlsALoginAndHostNames) {
  // Used only for the certificate, key and password files it makes; this viewer is never started.
  SecureViewer files;
  ASSERT_EQ(files.makeFiles(), "");
  tt::openSqliteStore(files.dir() + "/events.db");  // a viewer alone needs a store to read
  const std::vector<std::string> tls{"--http-cert", files.cert(), "--http-key", files.key()};
  const std::vector<std::string> login{"--http-passwords", files.passwords()};
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Returns a copy of a with b appended, so the cases can build on one another.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> remote{"--no-listen", "--http", "0.0.0.0:0", "--http-allow-remote"};
  // Each remote case adds one more required option, so each message names the next missing piece.
  // Exit code 2 marks a refused combination of options. Exit code 1 marks files that cannot be
  // used, such as the key given as the certificate.
  const Case cases[] = {
      {{"--no-listen", "--http", "0.0.0.0:0"}, 2, "not a loopback address"},
      {remote, 2, "only over TLS"},
      {with(remote, login), 2, "a login needs TLS"},
      {with(remote, tls), 2, "asks for a login"},
      {with(with(remote, tls), login), 2, "--http-host-name"},
      {with({"--no-listen", "--http", "127.0.0.1:0"}, login), 2, "a login needs TLS"},
      {{"--no-listen", "--http", "127.0.0.1:0", "--http-cert", files.cert()}, 2, "go together"},
      {{"--no-listen", "--http", "127.0.0.1:0", "--http-cert", files.key(), "--http-key", files.key()}, 1,
       "cannot use the certificate"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv{build_dir() + "/bin/ttserver", "--db", files.dir() + "/events.db"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = files.dir() + "/refused.out";
    EXPECT_EQ(runCommand(argv, out), c.code);
    EXPECT_NE(readWholeFile(out).find(c.says), std::string::npos) << readWholeFile(out);
  }
  // A password file others can read is refused.
  ASSERT_EQ(::chmod(files.passwords().c_str(), 0644), 0);
  std::vector<std::string> argv = with({build_dir() + "/bin/ttserver", "--db", files.dir() + "/events.db",
                                        "--no-listen", "--http", "127.0.0.1:0"},
                                       with(tls, login));
  EXPECT_EQ(runCommand(argv, files.dir() + "/refused.out"), 1);
  EXPECT_NE(readWholeFile(files.dir() + "/refused.out").find("chmod 600"), std::string::npos);
}

}  // namespace
}  // namespace trelmon::testing
