// A recording stand-in for the tracking library and the shared sequence library,
// built as one shared library that a test installs under both file names.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fakesink {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

struct Event {
  int32_t type = -1;
  bool hasHorizontalLink = false;
  std::string horizontalLink;
  int32_t horizontalCallerType = 0;
  std::string verticalLink;
  bool hasStitchIds = false;
  Pairs stitchIds, verticalContext, transactionData;
  unsigned long thread = 0;  // the delivering thread (pthread_self)
};

struct Sink {
  std::mutex mutex;  // guards everything below
  std::vector<Event> events;
  uint64_t nextSequence = 1;
  bool sequenceZero = false;  // the sequence answers 0 (failure)
  int inits = 0, shutdowns = 0;
  // Called inside WOKA_shutdown, without the mutex held.
  void (*onShutdown)() = nullptr;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    nextSequence = 1;
    sequenceZero = false;
    inits = shutdowns = 0;
    onShutdown = nullptr;
  }
  std::vector<Event> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

}  // namespace fakesink

extern "C" typedef fakesink::Sink* (*fake_sink_fn)();
