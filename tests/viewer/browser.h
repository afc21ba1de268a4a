// Headless chromium driven over its debugging pipe (file descriptors 3 and 4, one JSON
// message per NUL): open a page, evaluate script in it, take screenshots.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace trelmon::testing {

class Browser {
 public:
  static constexpr const char* kChromium = "/usr/bin/chromium";

  // Empty when chromium runs and a page is attached; otherwise what failed.
  std::string start(const std::string& profileDir) {
    if (::access(kChromium, X_OK) != 0) return std::string(kChromium) + " is missing";
    int toChrome[2], fromChrome[2];
    if (::pipe(toChrome) != 0 || ::pipe(fromChrome) != 0) return "pipe failed";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The pipe ends chromium uses must be 3 (its input) and 4 (its output).
      int in = ::dup(toChrome[0]), out = ::dup(fromChrome[1]);
      ::dup2(in, 3);
      ::dup2(out, 4);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string profile = "--user-data-dir=" + profileDir;
      ::execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1400,1000", "--remote-debugging-pipe", profile.c_str(),
              "about:blank", (char*)nullptr);
      ::_exit(127);
    }
    ::close(toChrome[0]);
    ::close(fromChrome[1]);
    out_ = toChrome[1];
    in_ = fromChrome[0];
    nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target.contains("targetId")) return "chromium did not open a page: " + target.dump();
    nlohmann::json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    if (!attached.contains("sessionId")) return "chromium did not attach: " + attached.dump();
    session_ = attached["sessionId"];
    return "";
  }
  bool started() const { return !session_.empty(); }

  ~Browser() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Accepts any server certificate (a test's own, made for its run). False when refused.
  bool acceptAnyCertificate() {
    return !call("Security.setIgnoreCertificateErrors", {{"ignore", true}}).contains("error");
  }

  void navigate(const std::string& url) { call("Page.navigate", {{"url", url}}, true); }

  // The value of a script expression in the page (null when it threw).
  nlohmann::json eval(const std::string& expression) {
    nlohmann::json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
    if (r.contains("exceptionDetails") || !r.contains("result")) return nullptr;
    return r["result"].value("value", nlohmann::json());
  }

  // Polls a script condition until it holds or the deadline passes.
  bool waitFor(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval("!!(" + condition + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A PNG of the page as it is now, written to path.
  bool screenshot(const std::string& path) {
    nlohmann::json r = call("Page.captureScreenshot", {{"format", "png"}}, true);
    if (!r.contains("data")) return false;
    std::string png = base64(r["data"].get<std::string>());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    return std::fclose(f) == 0 && ok && png.compare(1, 3, "PNG") == 0;
  }

 private:
  // Sends one command and returns its result (or its error), skipping events.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, bool inPage = false) {
    nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {{"error", "write"}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end = buffer_.find('\0');
      if (end == std::string::npos) {
        pollfd p{in_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n <= 0) return {{"error", "chromium closed its pipe"}};
        buffer_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", -1) == lastId_)
        return reply.contains("result") ? reply["result"] : nlohmann::json{{"error", reply["error"]}};
    }
    return {{"error", "no answer from chromium to " + method}};
  }

  static std::string base64(const std::string& in) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
      int d;
      if (c >= 'A' && c <= 'Z') d = c - 'A';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
      else if (c >= '0' && c <= '9') d = c - '0' + 52;
      else if (c == '+') d = 62;
      else if (c == '/') d = 63;
      else continue;
      value = (value << 6) | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xFF));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string buffer_;
};

}  // namespace trelmon::testing
