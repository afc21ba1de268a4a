// Events and sender settings that the tracking-server tests and benchmarks share.
#pragma once
#include <cstdint>
#include <string>

#include "tracking/tracking_api.h"
#include "ttwire.h"

namespace trelmon::testing {

// A sender's settings for address (borrowed: it must outlive them).
inline ConnectionSettings senderSettings(const std::string& address, uint32_t retryIntervalMs) {
  ConnectionSettings s{};
  s.server = address.c_str();
  s.connect_timeout = 5000;
  s.connect_retries = 0;
  s.connect_retry_interval = retryIntervalMs;
  s.queue_size = 1000;
  return s;
}

// An event of flow at a given time, with the context every event of the exit carries.
inline tt::Event flowEvent(const std::string& flow, int type, uint32_t second, uint32_t fraction = 0) {
  tt::Event e;
  e.type = type;
  e.seconds = second;
  e.fraction = fraction;
  e.verticalLinkId = "FlowID=" + flow;
  e.verticalCallerType = 10;
  e.transactionData = {{"UserExitBuild", "1773"}};
  e.verticalContext = {{"ComponentName", "Sarnet Message Broker"}, {"TransactionName", "flow-" + flow},
                       {"ApplicationName", "group1"}, {"ServerName", "host1"}};
  return e;
}

// The i-th of a long run of outgoing queue events, ten to a flow, each with its own ZKMBID.
inline tt::Event sampleEvent(int i) {
  tt::Event e;
  e.type = 3;
  e.seconds = 1700000000u + static_cast<uint32_t>(i / 1000);
  e.verticalLinkId = "FlowID=" + std::to_string(i / 10) + "-0123456789abcdef0123456789ab";
  e.verticalCallerType = 10;
  e.transactionData = {{"UserExitBuild", "1773"}};
  e.verticalContext = {{"ComponentName", "Sarnet Message Broker"}, {"TransactionName", "OrderFlow"},
                       {"ApplicationName", "group1"}, {"ServerName", "host1"}};
  uint64_t id = static_cast<uint64_t>(i) + 1;
  e.horizontalStitchIds = {{"ProcessID", "4242"}, {"ThreadID", "17"}, {"QueueManagerName", "QM1"},
                           {"QueueName", "ORDERS.OUT"}, {"ZKMBID", std::string(reinterpret_cast<char*>(&id), 8)}};
  return e;
}

}  // namespace trelmon::testing
