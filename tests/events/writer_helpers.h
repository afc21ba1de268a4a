// Helpers of the writer's tests: numbered events, the writer on its executor.
#pragma once
#include <boost/shared_ptr.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "events/TTEvent.h"
#include "events/TTEventWriter.h"
#include "events/ThreadExecutor.h"
#include "fake_evsink.h"
#include "support/ConfigManager.h"

namespace trelmon::testing {

namespace ut = trelmon::domains::mb::userexit;
using ut::Settings;
using ut::TTEvent;
using ut::ThreadExecutor;

// An event whose transaction id is its number, so that the fake shows the order.
inline ut::TTEventWriter::EventPtr numbered(int number) {
  ut::TTEventWriter::EventPtr event(new TTEvent(3));
  const std::string id = std::to_string(number);
  TTEvent::Text text(new char[id.size() + 1]);
  std::memcpy(text.get(), id.c_str(), id.size() + 1);
  event->setTransactionId(text);
  return event;
}

inline std::vector<std::string> idsOf(const std::vector<TrackedEvent>& tracked) {
  std::vector<std::string> ids;
  for (const TrackedEvent& event : tracked) ids.push_back(event.transactionId);
  return ids;
}

inline std::vector<std::string> range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(std::to_string(i));
  return ids;
}

inline Settings writerSettings(int writerMT, uint32_t queueLimit = 200000) {
  Settings settings;
  settings.ttas = "tcp:127.0.0.1:1";
  settings.writerMT = writerMT;
  settings.queueLimit = queueLimit;
  return settings;
}

// The writer on its executor, stopped and joined once at the end as the user exit does.
struct RunningWriter {
  explicit RunningWriter(const Settings& settings) : writer(new ut::TTEventWriter(settings)) {}
  // A test that ends early (a failed assertion) still stops the thread it started.
  ~RunningWriter() { writer->stop(); }
  void start() { executor.execute(writer); }
  void stopAndJoin() {
    writer->stop();
    executor.join();
  }
  boost::shared_ptr<ut::TTEventWriter> writer;
  ThreadExecutor executor;
};

}  // namespace trelmon::testing
