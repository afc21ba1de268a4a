// Allocation failures inside the callbacks: the wrapper logs them and returns, and
// the broker's flow goes on.
#include <cstdlib>
#include <new>

#include "exit_fixture.h"

namespace {

// Allocations of this thread still to go before one fails; negative: never.
thread_local long failAfter = -1;
thread_local bool failed = false;

void* allocate(std::size_t size) {
  if (failAfter == 0) {
    failAfter = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (failAfter > 0) --failAfter;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

static void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace exittest {
namespace {

const char* kFlow = R"({"flows": [{
  "name": "Orders",
  "nodes": [
    {"name": "In", "type": "ComOrvikSOAPInputNode"},
    {"name": "Req", "type": "ComOrvikSOAPRequestNode",
     "reply": {"soapHeader": {"sfid": "S1", "soCode": "C1", "hopCount": 1}}},
    {"name": "Out", "type": "ComOrvikZKOutputNode", "attributes": {"destinationMode": "list"}}],
  "connections": [["In", "Req"], ["Req", "Out"]],
  "message": {"zkmd": {"msgId": "M"}, "soapHeader": {"sfid": "S1", "soCode": "C0"},
              "destinations": [{"queueName": "A"}, {"queueName": "B"}]}
}]})";

// A full pass of this flow sends input, request, reply, two outputs and the end.
const size_t kEventsPerPass = 6;

class ExitAllocTest : public ExitFixture {};

TEST_F(ExitAllocTest, AFailedAllocationInACallbackIsLoggedAndTheFlowGoesOn) {
  // Every pass logs at debug level: the whole log stays in one file.
  writeConfig("logging.limit=0\n");
  start();
  auto m = model(kFlow);
  const brokersim::Flow& flow = *m->flows()[0];
  m->runThread(exits_, 0, 1);  // warm up: everything allocated once is in place
  ASSERT_EQ(kEventsPerPass, events().size());

  // The k-th allocation of one callback fails, for every k the callbacks reach.
  int failures = 0;
  for (long k = 0;; ++k) {
    sink_->reset();
    std::unique_ptr<brokersim::BuiltMessage> message = brokersim::buildMessage(flow.spec().message, 0, 0);
    std::unique_ptr<brokersim::BuiltMessage> reply =
        brokersim::buildMessage(*flow.spec().nodes[1].reply, 0, 0);
    failed = false;
    failAfter = k;
    exits_.input(message->message, message->localEnvironment, flow.node(0));
    exits_.propagated(message->message, message->localEnvironment, flow.connection(0));
    exits_.propagated(reply->message, message->localEnvironment, flow.connection(1));
    exits_.completed(reply->message, message->localEnvironment, flow.connection(1));
    exits_.completed(reply->message, message->localEnvironment, flow.connection(0));
    exits_.transaction(flow.node(0));
    failAfter = -1;
    if (!failed) break;  // no allocation left to fail
    ++failures;
    // Whatever was lost, the next message passes whole.
    sink_->reset();
    m->runThread(exits_, 0, 1);
    ASSERT_EQ(kEventsPerPass, events().size()) << "after failing allocation " << k;
  }
  EXPECT_GT(failures, 10);
  EXPECT_GE(logLines({"ERROR", "CallbackWrapper: Out of memory"}), 1u);
}

}  // namespace
}  // namespace exittest
