// A sealed block's key filter: a Bloom filter over the FlowIDs of its transactions and
// the identifiers of its links, so that a lookup by key opens only the blocks that may
// hold the key. Built when the block is sealed and stored in the block's own file (the
// table key_filter, laid out in STORE.md); a block without one may hold any key.
//
// The filter is split into 64-byte parts: a key sets and tests bits of one part only,
// so a test reads 64 bytes of the file.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelmon::tt {

// What a key is: a FlowID, or an identifier of one of the three link kinds (0 to 2,
// as in the links table).
enum class FilterKey : uint8_t { Flow = 'F', MessageId = '0', Zkmbid = '1', Sfid = '2' };
FilterKey linkFilterKey(int kind);

class BlockFilterBuilder {
 public:
  // Sized for keys keys (at about ten bits a key: about one false "may hold" in a
  // hundred for a key it does not hold).
  explicit BlockFilterBuilder(uint64_t keys);
  void add(FilterKey kind, std::string_view value);
  const std::string& bits() const { return bits_; }

 private:
  std::string bits_;
};

// Creates key_filter in db's main file and fills it with the keys of the block's
// transactions and links. Inside the caller's transaction.
void writeBlockFilter(sqlite3* db);

// Whether the block of db may hold the key: false only when its filter says it does
// not. A block without a filter (the head, a block sealed by an earlier version) may
// hold any key.
bool blockMayHold(sqlite3* db, FilterKey kind, std::string_view value);

// The same test through the filter's blob, kept open by the caller.
bool blobMayHold(sqlite3_blob* filter, FilterKey kind, std::string_view value);
// Opens a block's filter for blobMayHold; null when the block has none.
sqlite3_blob* openBlockFilter(sqlite3* db);

// The same test on a filter's bits in memory (exposed for tests).
bool filterMayHold(std::string_view bits, FilterKey kind, std::string_view value);

}  // namespace trelmon::tt
