// The key filter of a sealed block (see block_filter.h and STORE.md).
#include "store/sqlite/block_filter.h"

#include <algorithm>

#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {
namespace {

constexpr uint64_t kPartBytes = 64, kPartBits = kPartBytes * 8;
constexpr uint64_t kBitsPerKey = 10;
constexpr int kBitsPerKeySet = 7;  // bits set (and tested) in a key's part

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a over the kind's byte and the value, then mixed: the filter's hash, fixed by
// the stored format.
uint64_t keyHash(FilterKey kind, std::string_view value) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  add(static_cast<uint8_t>(kind));
  for (char c : value) add(static_cast<uint8_t>(c));
  return mix(h);
}

// The key's part (of parts), and its bit positions there: 9 bits each from a second mix.
struct Probe {
  uint64_t part;
  uint64_t positions;  // kBitsPerKeySet positions of 9 bits each
};

Probe probeOf(FilterKey kind, std::string_view value, uint64_t parts) {
  const uint64_t h = keyHash(kind, value);
  // The high 32 bits scaled to the parts (a block holds far fewer than 2^32 parts).
  return Probe{((h >> 32) * parts) >> 32, mix(h ^ 0x9e3779b97f4a7c15ULL)};
}

int bitAt(const Probe& p, int i) { return static_cast<int>((p.positions >> (9 * i)) & (kPartBits - 1)); }

bool partHolds(const unsigned char* part, const Probe& p) {
  for (int i = 0; i < kBitsPerKeySet; ++i) {
    const int bit = bitAt(p, i);
    if ((part[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace

FilterKey linkFilterKey(int kind) {
  switch (kind) {
    case 0: return FilterKey::MessageId;
    case 1: return FilterKey::Zkmbid;
    default: return FilterKey::Sfid;
  }
}

BlockFilterBuilder::BlockFilterBuilder(uint64_t keys) {
  const uint64_t parts = std::max<uint64_t>(1, (keys * kBitsPerKey + kPartBits - 1) / kPartBits);
  bits_.assign(parts * kPartBytes, '\0');
}

void BlockFilterBuilder::add(FilterKey kind, std::string_view value) {
  const Probe p = probeOf(kind, value, bits_.size() / kPartBytes);
  auto* part = reinterpret_cast<unsigned char*>(&bits_[p.part * kPartBytes]);
  for (int i = 0; i < kBitsPerKeySet; ++i) {
    const int bit = bitAt(p, i);
    part[bit / 8] = static_cast<unsigned char>(part[bit / 8] | (1u << (bit % 8)));
  }
}

bool filterMayHold(std::string_view bits, FilterKey kind, std::string_view value) {
  if (bits.size() < kPartBytes || bits.size() % kPartBytes != 0) return true;  // no usable filter
  const Probe p = probeOf(kind, value, bits.size() / kPartBytes);
  return partHolds(reinterpret_cast<const unsigned char*>(bits.data() + p.part * kPartBytes), p);
}

void writeBlockFilter(sqlite3* db) {
  const int64_t keys = Statement(db, "SELECT (SELECT count(*) FROM transactions) + (SELECT count(*) FROM links)")
                           .stepForInteger();
  BlockFilterBuilder filter(static_cast<uint64_t>(keys));
  Statement flows(db, "SELECT flow_id FROM transactions");
  while (flows.next()) {
    const void* p = sqlite3_column_blob(flows.get(), 0);
    filter.add(FilterKey::Flow, std::string_view(static_cast<const char*>(p), static_cast<size_t>(
                                                     sqlite3_column_bytes(flows.get(), 0))));
  }
  // In key order: an identifier carried by many transactions is added once.
  Statement links(db, "SELECT DISTINCT kind, value FROM links ORDER BY kind, value");
  while (links.next()) {
    const void* p = sqlite3_column_blob(links.get(), 1);
    filter.add(linkFilterKey(sqlite3_column_int(links.get(), 0)),
               std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(links.get(), 1))));
  }
  execSql(db, "CREATE TABLE key_filter(id INTEGER PRIMARY KEY, bits BLOB NOT NULL)");
  Statement insert(db, "INSERT INTO key_filter(id, bits) VALUES(1, ?1)");
  insert.blob(1, filter.bits());
  insert.step();
}

sqlite3_blob* openBlockFilter(sqlite3* db) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "key_filter", "bits", 1, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return nullptr;
  }
  return blob;
}

bool blobMayHold(sqlite3_blob* blob, FilterKey kind, std::string_view value) {
  const uint64_t bytes = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
  if (bytes < kPartBytes || bytes % kPartBytes != 0) return true;  // no usable filter
  const Probe p = probeOf(kind, value, bytes / kPartBytes);
  unsigned char part[kPartBytes];
  if (sqlite3_blob_read(blob, part, static_cast<int>(kPartBytes), static_cast<int>(p.part * kPartBytes)) != SQLITE_OK)
    return true;
  return partHolds(part, p);
}

bool blockMayHold(sqlite3* db, FilterKey kind, std::string_view value) {
  sqlite3_blob* blob = openBlockFilter(db);
  if (blob == nullptr) return true;  // no filter in this block
  const bool may = blobMayHold(blob, kind, value);
  sqlite3_blob_close(blob);
  return may;
}

}  // namespace trelmon::tt
