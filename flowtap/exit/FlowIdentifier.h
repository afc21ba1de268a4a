// The FlowID: an MD5 digest of a per-thread seed text, written as 36 characters.
#pragma once
#include <cstddef>
#include <cstdint>

struct evp_md_st;     // the crypto library's EVP_MD
struct evp_md_ctx_st;  // and its EVP_MD_CTX

namespace trelmon::domains::mb::userexit {

// Room for the seed text with its terminator; longer seeds are cut (below).
inline constexpr size_t kFlowSeedBytes = 512;
// 32 hexadecimal digits and four "-", and the terminator.
inline constexpr size_t kFlowIdBytes = 37;
// The flow counter wraps from 4294967294 to 0 (modulo 4294967295).
inline constexpr uint32_t kFlowCounterModulus = 4294967295u;

// The counter value that follows current.
inline uint32_t nextFlowCounter(uint32_t current) {
  return static_cast<uint32_t>((static_cast<uint64_t>(current) + 1) % kFlowCounterModulus);
}

// The parts of one seed; names may be null (left out).
struct FlowSeed {
  const char* hostName;
  const char* brokerName;
  const char* executionGroupName;
  const char* flowName;
  unsigned long processId;
  unsigned long threadId;
  unsigned long millis;
  unsigned long counter;
};

// Writes host, broker, execution group and flow names followed by the four numbers
// in decimal, without separators, into out (kFlowSeedBytes) and returns the length.
// The numbers are what make successive FlowIDs differ, so when everything would
// not fit it is the names that are cut, never the numbers.
size_t formatFlowSeed(const FlowSeed& seed, char* out);

// The crypto library's MD5 method, looked up once and held: a lookup for every digest
// takes a lock that all broker threads share.
class Md5Method {
 public:
  Md5Method();  // null when the library has no MD5
  ~Md5Method();
  Md5Method(const Md5Method&) = delete;
  Md5Method& operator=(const Md5Method&) = delete;
  const evp_md_st* get() const { return method_; }

 private:
  evp_md_st* method_;
};

// A digest context for one thread's FlowIDs, made at its first use and used again
// for every digest after: a new context for each digest allocates, and counts a
// reference on the method that all broker threads share.
class Md5Context {
 public:
  Md5Context() = default;
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;
  // The context, made on the first call; null when it cannot be made.
  evp_md_ctx_st* get();

 private:
  evp_md_ctx_st* context_ = nullptr;
};

// The MD5 digest of length bytes of text as lowercase hexadecimal in groups
// 8-4-4-4-12, NUL-terminated, into out (kFlowIdBytes), computed in context. false
// when hashing failed or method is null.
bool digestFlowId(const Md5Method& method, Md5Context& context, const char* text, size_t length,
                  char* out);

}  // namespace trelmon::domains::mb::userexit
