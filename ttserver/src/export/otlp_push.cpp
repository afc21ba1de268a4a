// Posting OTLP/HTTP protobuf requests to a collector and reading its answer.
#include <httplib.h>

#include <chrono>
#include <thread>

#include "export/otlp_export.h"

namespace trelmon::tt {

namespace {

constexpr int kAttempts = 4;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// Reads a protobuf varint at data[at]; false when the bytes end inside it.
bool readVarint(const std::string& data, size_t& at, uint64_t& value) {
  value = 0;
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
        if (message.size() - at < width) return false;
        at += width;
        break;
      }
      case 2:
        if (!readVarint(message, at, value) || value > message.size() - at) return false;
        payload = message.substr(at, static_cast<size_t>(value));
        at += static_cast<size_t>(value);
        break;
      default:
        return false;
    }
    field(tag >> 3, tag & 7, value, payload);
  }
  return true;
}

// ExportTraceServiceResponse { partial_success = 1 { rejected_spans = 1;
// error_message = 2 } }: the spans the collector refused, and why.
bool rejectedSpans(const std::string& response, uint64_t& rejected, std::string& why) {
  rejected = 0;
  return eachField(response, [&](uint64_t number, uint64_t type, uint64_t, const std::string& partial) {
    if (number != 1 || type != 2) return;
    eachField(partial, [&](uint64_t n, uint64_t t, uint64_t v, const std::string& text) {
      if (n == 1 && t == 0) rejected = v;
      if (n == 2 && t == 2) why = text;
    });
  });
}

bool retryable(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

bool OtlpPusher::open(const std::string& endpoint, std::string& error) {
  size_t scheme = endpoint.find("://");
  const std::string kind = scheme == std::string::npos ? "" : endpoint.substr(0, scheme);
  if (kind != "http" && kind != "https") {
    error = "bad OTLP endpoint '" + endpoint + "' (http://HOST:PORT)";
    return false;
  }
  size_t slash = endpoint.find('/', scheme + 3);
  base_ = endpoint.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : endpoint.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path_ = path + "/v1/traces";
  if (base_.size() <= scheme + 3) {
    error = "bad OTLP endpoint '" + endpoint + "' (no host)";
    return false;
  }
  return true;
}

bool OtlpPusher::post(const std::string& body, std::string& error) {
  httplib::Client client(base_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  auto backoff = kFirstBackoff;
  for (int attempt = 1;; ++attempt) {
    httplib::Result res = client.Post(path_, body, "application/x-protobuf");
    const bool again = !res || retryable(res->status);
    if (!again || attempt == kAttempts) {
      const std::string where = base_ + path_;
      if (!res) {
        error = "cannot post to " + where + ": " + httplib::to_string(res.error());
        return false;
      }
      if (res->status < 200 || res->status >= 300) {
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
