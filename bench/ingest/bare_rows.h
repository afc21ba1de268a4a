// The baseline of the ingest benchmark: the rows the store keeps for a run of events
// (transactions, events, links), written by a bare SQLite loop into the store's own
// layout with its pragmas: no network, no frames, no sessions.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ttwire.h"

namespace ingest {

class BareWriter {
 public:
  // Opens (and, through the store, lays out) the SQLite file at path.
  explicit BareWriter(const std::string& path);
  ~BareWriter();
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;
  // Writes events, batch of them to a commit.
  void write(const std::vector<trelmon::tt::Event>& events, size_t batch);

 private:
  void commitBatch(const trelmon::tt::Event* first, size_t n);
  struct Impl;
  Impl* impl_;
};

}  // namespace ingest
