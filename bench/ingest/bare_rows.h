// The baseline of the ingest benchmark: the rows the store keeps for a run of events
// (transactions, events, links), written by a bare SQLite loop into the store's own
// layout with its pragmas: no network, no frames, no sessions. It writes the head block
// of a new store, with no roll.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ttwire.h"

namespace ingest {

class BareWriter {
 public:
  // Makes a store at path (through the store), and opens its head block. A scratch
  // block (one the prefill seals at once, nothing lost if the process dies) is
  // written without a journal or syncs; otherwise as ttserver writes its head.
  explicit BareWriter(const std::string& path, bool scratch = false);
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
