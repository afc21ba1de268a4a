// FlowID seed and digest. MD5 comes from libcrypto's EVP interface.
#include "exit/FlowIdentifier.h"

#include <openssl/evp.h>

#include <charconv>
#include <initializer_list>
#include <cstring>

namespace trelmon::domains::mb::userexit {

namespace {

// Builds the FlowID text in two steps. formatFlowSeed joins the four names and then the four
// numbers into a buffer of fixed size. digestFlowId hashes that seed with MD5 and writes it as
// grouped lowercase hex. Md5Method holds the looked-up method and Md5Context a digest context made
// lazily. Each frees its library object when destroyed.
void appendName(char* out, size_t* length, size_t limit, const char* name) {
  if (name == nullptr) return;
  // Callers keep *length at or below limit, so room cannot underflow. A name that does not fit is
  // cut to room, and every later name then adds nothing.
  const size_t room = limit - *length;
  size_t n = std::strlen(name);
  if (n > room) n = room;
  std::memcpy(out + *length, name, n);
  *length += n;
}

}  // namespace

size_t formatFlowSeed(const FlowSeed& seed, char* out) {
  // The four numbers in decimal, one after another (what "%lu%lu%lu%lu" writes,
  // without the cost of parsing a format on every message).
  char numbers[4 * 21 + 1];
  char* end = numbers;
  for (unsigned long number : {seed.processId, seed.threadId, seed.millis, seed.counter}) {
    // An unsigned long of 64 bits has at most 20 decimal digits, so the 85-byte buffer holds all
    // four numbers.
    end = std::to_chars(end, numbers + sizeof numbers, number).ptr;
  }
  const size_t tail = static_cast<size_t>(end - numbers);
  // For example, with tail 40 the names get at most 471 bytes, so the terminator lands at index
  // 511 or before.
  const size_t limit = kFlowSeedBytes - 1 - tail;  // room left for the names
  size_t length = 0;
  appendName(out, &length, limit, seed.hostName);
  appendName(out, &length, limit, seed.brokerName);
  appendName(out, &length, limit, seed.executionGroupName);
  appendName(out, &length, limit, seed.flowName);
  std::memcpy(out + length, numbers, tail);
  length += tail;
  out[length] = '\0';
  return length;
}

Md5Method::Md5Method() : method_(EVP_MD_fetch(nullptr, "MD5", nullptr)) {}

Md5Method::~Md5Method() { EVP_MD_free(method_); }

Md5Context::~Md5Context() { EVP_MD_CTX_free(context_); }

EVP_MD_CTX* Md5Context::get() {
  if (context_ == nullptr) context_ = EVP_MD_CTX_new();
  return context_;
}

bool digestFlowId(const Md5Method& method, Md5Context& context, const char* text, size_t length,
                  char* out) {
  EVP_MD_CTX* ctx = context.get();
  if (method.get() == nullptr || text == nullptr || ctx == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestInit_ex2(ctx, method.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text, length) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1 || digestLength != 16) {
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (unsigned int i = 0; i < 16; ++i) {
    // With these dashes, 32 digits and 4 dashes make 36 characters, and the terminator sits at
    // index 36 of kFlowIdBytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[digest[i] >> 4];
    out[at++] = kHex[digest[i] & 15];
  }
  out[at] = '\0';
  return true;
}

}  // namespace trelmon::domains::mb::userexit
