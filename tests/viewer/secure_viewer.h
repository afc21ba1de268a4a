// A ttserver of its own whose viewer asks for a login over TLS, on loopback: a
// certificate made for 127.0.0.1 and localhost, a password file with one user, and a
// store that holds one transaction sent to its event port.
#pragma once
#include <sys/stat.h>

#include "viewer_run.h"

namespace trelmon::testing {

class SecureViewer {
 public:
  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kFlowId = "5ec00000-0000-4000-8000-000000000001";
  static constexpr const char* kFlowName = "GuardedFlow";

  // The files ttserver is given; empty when made, otherwise what failed.
  std::string makeFiles() {
    dir_ = root_.path();
    int rc = runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", key(), "-out", cert(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                        dir_ + "/openssl.out");
    if (rc != 0) return "openssl could not make a certificate: " + readWholeFile(dir_ + "/openssl.out");
    rc = runCommand({build_dir() + "/bin/ttserver", "passwd", passwords(), kUser}, dir_ + "/passwd.out",
                    std::string(kPassword) + "\n");
    if (rc != 0) return "ttserver passwd failed: " + readWholeFile(dir_ + "/passwd.out");
    return "";
  }

  // Starts ttserver (after makeFiles) with extra options, and stores the transaction.
  std::string start(const std::vector<std::string>& extra = {}) {
    if (std::string why = makeFiles(); !why.empty()) return why;
    std::vector<std::string> args{"--listen",      "tcp:127.0.0.1:0", "--db",     dir_ + "/events.db",
                                  "--http",        "127.0.0.1:0",     "--http-cert", cert(),
                                  "--http-key",    key(),             "--http-passwords", passwords()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string text = startTtserver(args, pid_, {"viewer on", "listening on"});
    httpPort_ = portAfter(text, "viewer on https://127.0.0.1:");
    eventPort_ = portAfter(text, "listening on tcp:127.0.0.1:");
    if (httpPort_ == 0 || eventPort_ == 0) return "ttserver did not start: " + text;
    return storeTransaction();
  }

  ~SecureViewer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // An HTTPS client that trusts the viewer's certificate only.
  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", httpPort_);
    c->set_ca_cert_path(cert().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(30, 0);
    return c;
  }

  // A login: its status; the session cookie ("name=value") in cookie when it succeeds.
  int login(const std::string& user, const std::string& password, std::string* cookie = nullptr) {
    auto res = client()->Post("/api/login", httplib::Params{{"user", user}, {"password", password}});
    if (!res) return -1;
    std::string set = res->get_header_value("Set-Cookie");
    if (cookie != nullptr) *cookie = set.substr(0, set.find(';'));
    return res->status;
  }

  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string passwords() const { return dir_ + "/passwords"; }
  const std::string& dir() const { return dir_; }
  int httpPort() const { return httpPort_; }
  int eventPort() const { return eventPort_; }

 private:
  // Sends the transaction and waits until a logged-in reader sees it.
  std::string storeTransaction() {
    {
      RawSender sender(eventPort_);
      tt::SessionId session{};
      session.fill(0x5E);
      uint32_t now = static_cast<uint32_t>(std::time(nullptr));
      if (!sender.connected() || !sender.hello(session) || !sender.event(flowEvent(kFlowId, kFlowName, 0, now), 1) ||
          !sender.event(flowEvent(kFlowId, kFlowName, 4, now), 2))
        return "cannot send the transaction";
    }
    std::string cookie;
    if (login(kUser, kPassword, &cookie) != 200) return "the right password was refused";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      auto res = client()->Get("/api/transactions", {{"Cookie", cookie}});
      if (res && res->body.find(kFlowId) != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the transaction was not stored";
  }

  TempRoot root_;
  std::string dir_;
  pid_t pid_ = -1;
  int httpPort_ = 0, eventPort_ = 0;
};

}  // namespace trelmon::testing
