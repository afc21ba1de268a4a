// Posting OTLP/HTTP protobuf requests to a collector and reading its answer.
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "export/otlp_export.h"

namespace trelmon::tt {

namespace {

// Posts OTLP/HTTP protobuf requests to a collector and judges its answer. open splits the traces
// URL into base, path, host and port, and it must succeed before post is called. post makes up to
// kAttempts attempts, retrying a transport failure or a retryable status after a backoff that
// doubles from kFirstBackoff: with 4 attempts it sleeps 250, 500 and 1000 ms. A 2xx answer is then
// read with eachField and readVarint for partial_success. When the client only says that
// connecting failed, connectFailure connects again by hand to get the system's reason.
constexpr int kAttempts = 4;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// Reads a protobuf varint at data[at]; false when the bytes end inside it.
bool readVarint(const std::string& data, size_t& at, uint64_t& value) {
  value = 0;
  // At most ten bytes are read, since shift goes 0, 7, …, 63; a longer run returns false, and at
  // has moved past what was read.
  for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(data[at++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls field(number, wire type, value or payload) for each field of message; false
// when it is malformed.
template <class Field>
bool eachField(const std::string& message, Field field) {
  size_t at = 0;
  while (at < message.size()) {
    uint64_t tag = 0, value = 0;
    if (!readVarint(message, at, tag)) return false;
    std::string payload;
    switch (tag & 7) {
      case 0:
        if (!readVarint(message, at, value)) return false;
        break;
      case 1:
      case 5: {
        const size_t width = (tag & 7) == 1 ? 8 : 4;
        // at never passes message.size(), so this subtraction cannot wrap.
        if (message.size() - at < width) return false;
        at += width;
        break;
      }
      case 2:
        // The length is checked against what remains rather than at + value, which could overflow
        // for a huge length.
        if (!readVarint(message, at, value) || value > message.size() - at) return false;
        payload = message.substr(at, static_cast<size_t>(value));
        at += static_cast<size_t>(value);
        break;
      default:
        return false;
    }
    // For a length-delimited field, value is its length and payload its bytes; for other wire
    // types, payload is empty.
    field(tag >> 3, tag & 7, value, payload);
  }
  return true;
}

// ExportTraceServiceResponse { partial_success = 1 { rejected_spans = 1;
// error_message = 2 } }: the spans the collector refused, and why.
bool rejectedSpans(const std::string& response, uint64_t& rejected, std::string& why) {
  rejected = 0;
  // An empty body parses as no fields, so a collector that answers nothing counts as having
  // rejected no spans.
  return eachField(response, [&](uint64_t number, uint64_t type, uint64_t, const std::string& partial) {
    if (number != 1 || type != 2) return;
    eachField(partial, [&](uint64_t n, uint64_t t, uint64_t v, const std::string& text) {
      // A field that comes twice keeps its last value.
      if (n == 1 && t == 0) rejected = v;
      if (n == 2 && t == 2) why = text;
    });
  });
}

bool retryable(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

bool OtlpPusher::open(const std::string& url, const OtlpHeaders& headers, std::string& error) {
  size_t scheme = url.find("://");
  const std::string kind = scheme == std::string::npos ? "" : url.substr(0, scheme);
  if (kind != "http" && kind != "https") {
    error = "bad OTLP endpoint '" + url + "' (http://HOST:PORT or https://HOST:PORT, with a path or none)";
    return false;
  }
  size_t slash = url.find('/', scheme + 3);
  base_ = url.substr(0, slash);
  path_ = slash == std::string::npos ? "/" : url.substr(slash);
  const std::string authority = base_.substr(scheme + 3);
  if (authority.empty()) {
    error = "bad OTLP endpoint '" + url + "' (no host)";
    return false;
  }
  // HOST, HOST:PORT, [V6], [V6]:PORT
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // Only a colon after the closing bracket marks a port: "[::1]:4318" gives host "::1" and port
  // "4318", while "[::1]" takes the scheme's default port.
  const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
  host_ = authority.substr(0, hasPort ? colon : std::string::npos);
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  port_ = hasPort ? authority.substr(colon + 1) : (kind == "https" ? "443" : "80");
  headers_ = headers;
  return true;
}

namespace {

// Why nothing could connect to host:port, in the system's words ("Connection refused"):
// the HTTP client only says that connecting failed.
std::string connectFailure(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
  std::string why = "cannot connect";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    // A connect that succeeds means connecting was not the fault. Otherwise why keeps the error of
    // the last address tried.
    why = connected ? "the connection was closed" : std::strerror(errno);
    ::close(fd);
    if (connected) break;
  }
  ::freeaddrinfo(found);
  // Lowercased, because it follows "cannot post to URL: " in the message.
  for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return why;
}

}  // namespace
bool OtlpPusher::post(const std::string& body, std::string& error) {
  httplib::Client client(base_);
  httplib::Headers headers;
  for (const auto& [name, value] : headers_) headers.emplace(name, value);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  auto backoff = kFirstBackoff;
  for (int attempt = 1;; ++attempt) {
    httplib::Result res = client.Post(path_, headers, body, "application/x-protobuf");
    // A missing result means a transport failure, which is retried like 429, 502, 503 and 504.
    const bool again = !res || retryable(res->status);
    if (!again || attempt == kAttempts) {
      const std::string where = base_ + path_;
      if (!res) {
        error = "cannot post to " + where + ": " +
                (res.error() == httplib::Error::Connection ? connectFailure(host_, port_)
                                                           : httplib::to_string(res.error()));
        return false;
      }
      if (res->status < 200 || res->status >= 300) {
        // A retryable status on the last attempt ends here too; the body is cut to 200 bytes to
        // keep the message short.
        error = where + " answered " + std::to_string(res->status) + ": " + res->body.substr(0, 200);
        return false;
      }
      uint64_t rejected = 0;
      std::string why;
      if (!rejectedSpans(res->body, rejected, why)) {
        error = where + " answered with a malformed response";
        return false;
      }
      if (rejected > 0) {
        error = where + " rejected " + std::to_string(rejected) + " spans: " + why;
        return false;
      }
      return true;
    }
    std::this_thread::sleep_for(backoff);
    backoff *= 2;
  }
}

}  // namespace trelmon::tt
