// Broker threads passing messages while another thread starts and stops the user
// exit again and again: no crash, no deadlock, nothing left behind.
#include <atomic>
#include <thread>

#include "exit_fixture.h"

namespace exittest {
namespace {

const char* kFlow = R"({"flows": [{
  "name": "Orders",
  "nodes": [
    {"name": "In", "type": "ComOrvikZKInputNode", "attributes": {"queueName": "IN"}},
    {"name": "Req", "type": "ComOrvikSOAPRequestNode",
     "reply": {"soapHeader": {"sfid": "S{thread}", "soCode": "C", "hopCount": 1}}},
    {"name": "Out", "type": "ComOrvikZKOutputNode", "attributes": {"destinationMode": "list"}}],
  "connections": [["In", "Req"], ["Req", "Out"]],
  "message": {"zkmd": {"msgId": "M-{thread}-{message}"},
              "destinations": [{"queueName": "A"}, {"queueName": "B", "queueManagerName": "QM2"}]}
}]})";

class ExitConcurrencyTest : public ExitFixture {};

TEST_F(ExitConcurrencyTest, MessagesFlowWhileTheExitStartsAndStopsRepeatedly) {
  writeConfig("eventwriter.mt=1\nlogging.level=error\n");
  start();
  auto m = model(kFlow);
  std::atomic<bool> done{false};
  std::atomic<long> passes{0};
  std::vector<std::thread> broker;
  for (int t = 0; t < 8; ++t) {
    broker.emplace_back([&, t] {
      for (long n = 0; !done.load(); ++n) {
        m->flows()[0]->run(exits_, t, n);
        passes.fetch_add(1);
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    library_.terminate();
    library_.initialize();
    library_.initialize();
    library_.terminate();
  }
  // Let every broker thread pass a few messages with the exit running, then stop.
  const long target = passes.load() + 64;
  while (passes.load() < target) std::this_thread::yield();
  done = true;
  for (auto& t : broker) t.join();
  library_.terminate();

  const size_t sent = events().size();
  EXPECT_GT(sent, 0u);
  m->flows()[0]->run(exits_, 0, 0);  // after the last terminate: nothing
  EXPECT_EQ(sent, events().size());
  std::lock_guard<std::mutex> lock(sink_->mutex);
  EXPECT_EQ(sink_->inits, sink_->shutdowns) << "every connection opened was closed";
}

}  // namespace
}  // namespace exittest
