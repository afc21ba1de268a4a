// The Nth allocation of a broker-access path fails, for every N the path makes:
// the call ends cleanly at the boundary (false and one ERROR line) or with a null
// value, never with a crash, a leak or a wrong value.
#include <cstdlib>
#include <new>

#include "broker/CciXml.h"
#include "broker/NodeContext.h"
#include "broker/ZKContext.h"
#include "broker_fixture.h"
#include "support/Boundary.h"

namespace {

// Allocations of this thread are counted while failAt is set; number failAt fails.
thread_local long failAt = 0;
thread_local long allocations = 0;

void* allocate(std::size_t size) {
  if (failAt != 0 && ++allocations == failAt) throw std::bad_alloc();
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brokertest {
namespace {

class AllocationFaults : public BrokerTest {};

TEST_F(AllocationFaults, EveryFailedAllocationEndsCleanlyAtTheBoundary) {
  corbel::MessageFields fields;
  fields.hasMsgId = true;
  fields.msgId = std::vector<uint8_t>(300, 0x41);  // past the first buffer: two calls
  fields.hasReplyToQ = true;
  fields.replyToQ = std::string(400, 'r');
  BrokerMessage* message = corbel::buildMessage(fields, nullptr);
  BrokerNode* node = corbel::createNode("F", "n", "ComOrvikZKOutputNode");
  corbel::setAttribute(node, "queueName", "Q.OUT");

  std::string replyToQ, queueName;
  int32_t idSize = 0;
  auto path = [&] {
    ZKContext zk(message);
    boost::shared_ptr<ByteArray> id = zk.getMessageId();
    SharedString reply = zk.getReplyToQ();
    NodeContext context(node);
    SharedString queue = context.getZKQueueName();
    idSize = id ? id->getSize() : -1;
    replyToQ = reply ? reply.get() : "";
    queueName = queue ? queue.get() : "";
  };

  int refused = 0;
  bool completed = false;
  for (long n = 1; n < 10000 && !completed; ++n) {
    allocations = 0;
    failAt = n;
    const bool ok = atBoundary("Test::callback", path);
    const bool reached = allocations >= n;
    failAt = 0;
    if (!ok) {
      ++refused;
      continue;
    }
    // A clean end without the failure reached: the path made fewer allocations.
    if (!reached) {
      completed = true;
      EXPECT_EQ(300, idSize);
      EXPECT_EQ(std::string(400, 'r'), replyToQ);
      EXPECT_EQ("Q.OUT", queueName);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(refused, logged("ERROR Test::callback: Out of memory"));
}

}  // namespace
}  // namespace brokertest
