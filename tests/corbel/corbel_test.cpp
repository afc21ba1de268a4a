// The in-memory broker: return codes, conversions, trees, faults and threads.
#include <gtest/gtest.h>

#include <cstddef>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corbel/control.h"
#include "pointer_set.h"

namespace {

// Every test starts and ends with corbel::reset(). The exact call counts some tests expect depend
// on starting from that state.
class Corbel : public ::testing::Test {
 protected:
  void SetUp() override { corbel::reset(); }
  void TearDown() override { corbel::reset(); }
};

TEST_F(Corbel, ConvertsUtf8AndUtf16BothWaysIncludingSupplementaryCharacters) {
  // The four characters take 1, 2, 3 and 4 UTF-8 bytes, 10 in all. In UTF-16 the last one needs a
  // surrogate pair, so the count is 1+1+1+2 = 5 units. Code page 1208 is the one these tests use
  // for UTF-8.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  int rc = -1;
  BrokerChar units[8];
  EXPECT_EQ(cciMbsToUcs(&rc, text.c_str(), units, 8, 1208), 5);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(units), u"a\u00E9\u20AC\U0001F600");
  char bytes[16];
  // A 5-byte buffer cannot hold 10 bytes. The call still returns 10, the size needed, together
  // with CCI_BUFFER_TOO_SMALL.
  EXPECT_EQ(cciUcsToMbs(&rc, units, bytes, 5, 1208), 10);  // too small: the size needed
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  // 11 bytes leaves room for the terminator that std::string(bytes) below relies on.
  EXPECT_EQ(cciUcsToMbs(&rc, units, bytes, 11, 1208), 10);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(bytes), text);
  // Code pages other than 1208, here 1252 and 437, are refused in both directions.
  cciUcsToMbs(&rc, units, bytes, 11, 1252);
  EXPECT_EQ(rc, CCI_INVALID_CODEPAGE);
  cciMbsToUcs(&rc, text.c_str(), units, 8, 437);
  EXPECT_EQ(rc, CCI_INVALID_CODEPAGE);
}

TEST_F(Corbel, RefusesMalformedText) {
  int rc = 0;
  BrokerChar units[8];
  char bytes[8];
  // Each string breaks UTF-8 in a different way, and every one must be refused with
  // CCI_INVALID_DATA.
  for (const char* bad : {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    cciMbsToUcs(&rc, bad, units, 8, 1208);
    EXPECT_EQ(rc, CCI_INVALID_DATA) << bad;
  }
  // 0xD800 is a high surrogate followed by 'b' rather than a low surrogate, so it cannot be
  // encoded.
  const BrokerChar lone[] = {u'a', 0xD800, u'b', 0};
  cciUcsToMbs(&rc, lone, bytes, 8, 1208);
  EXPECT_EQ(rc, CCI_INVALID_DATA);
}

TEST_F(Corbel, RegistersExitsOnceAndRejectsBadNames) {
  UserExitFunctionTable table{};
  std::memcpy(table.eyecatcher, "XVFT", 4);
  table.version = 1;
  int rc = -1;
  cciRegisterUserExit(&rc, u"FlowTap", nullptr, &table);
  EXPECT_EQ(rc, 0);
  // Registering the same name a second time is refused and does not replace the first entry.
  cciRegisterUserExit(&rc, u"FlowTap", nullptr, &table);
  EXPECT_EQ(rc, CCI_DUPLICATE_EXIT);
  // An empty name, a name containing a space, and a null pointer are all refused.
  for (const BrokerChar* bad : {u"", u"Flow Tap", static_cast<const BrokerChar*>(nullptr)}) {
    cciRegisterUserExit(&rc, bad, nullptr, &table);
    EXPECT_EQ(rc, CCI_INVALID_EXIT_NAME);
  }
  EXPECT_TRUE(corbel::findUserExit("FlowTap", nullptr));
  // After the duplicate and the bad names, exactly one exit remains registered.
  EXPECT_EQ(corbel::userExits().size(), 1u);
}

TEST_F(Corbel, NavigatesTreesAndReadsTypedValues) {
  BrokerElement* body = nullptr;
  corbel::MessageFields fields;
  fields.hasMsgId = fields.hasPutDate = fields.hasPutTime = true;
  fields.msgId = {1, 2, 3};
  fields.putDate = {2026, 12, 12};
  fields.putTime = {9, 5, 7.25f};
  // buildMessage returns the message and also hands back its body element through the
  // out-parameter. The body is the root's last child, as the next checks confirm.
  BrokerMessage* message = corbel::buildMessage(fields, &body);
  int rc = -1;
  BrokerElement* root = cniRootElement(&rc, message);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(cniLastChild(&rc, root), body);
  BrokerElement* zkmd = cniSearchFirstChild(&rc, root, CCI_MATCH_NAME, 0, u"ZKMD");
  ASSERT_NE(zkmd, nullptr);
  BrokerElement* date = cniSearchFirstChild(&rc, zkmd, CCI_MATCH_NAME, 0, u"PutDate");
  BrokerDate d = cniElementDateValue(&rc, date);
  EXPECT_EQ(rc, 0);
  // The date is packed as yyyymmdd: 2026*10000 + 12*100 + 12 = 20261212.
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20261212);
  BrokerGmtTime t = cniElementGmtTimeValue(&rc, cniSearchFirstChild(&rc, zkmd, 4, 0, u"PutTime"));
  EXPECT_EQ(t.seconds, 7.25f);
  // A folder carries no value, so asking it for a date gives CCI_NO_VALUE.
  cniElementDateValue(&rc, zkmd);
  EXPECT_EQ(rc, CCI_NO_VALUE);
  uint8_t small[2];
  ByteArrayDescriptor descriptor{small, 2};
  BrokerElement* id = cniSearchFirstChild(&rc, zkmd, 4, 0, u"MsgId");
  // The 3-byte MsgId does not fit a 2-byte descriptor. The call returns 3, the length needed, with
  // CCI_BUFFER_TOO_SMALL.
  EXPECT_EQ(cniElementByteArrayValue(&rc, id, &descriptor), 3);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  BrokerChar name[4];
  // "MsgId" is 5 units and the buffer holds 4, so the call returns the 5 needed.
  EXPECT_EQ(cniElementName(&rc, id, name, 4), 5);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(cniSearchFirstChild(&rc, zkmd, 4, 0, u"Nothing"), nullptr);
  corbel::destroyMessage(message);
  // root belonged to the destroyed message, so the call answers CCI_INVALID_OBJECT.
  cniLastChild(&rc, root);  // handles of a destroyed message are unknown
  EXPECT_EQ(rc, CCI_INVALID_OBJECT);
}

TEST_F(Corbel, SerialisesBodyAsXmlWithAttributesAndEscapes) {
  BrokerElement* body = nullptr;
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
  BrokerElement* envelope = corbel::addFolder(body, "Envelope");
  BrokerElement* header = corbel::addCharacter(envelope, "H", "a<b&c");
  corbel::addAttribute(header, "x", "\"q\"");
  corbel::addFolder(envelope, "Empty");
  // In the expected output, quotes in the attribute become &quot;, < and & in text are escaped,
  // and the childless folder is written self-closed.
  const std::string expected = "<Envelope><H x=\"&quot;q&quot;\">a&lt;b&amp;c</H><Empty/></Envelope>";
  EXPECT_EQ(corbel::serialize(body), expected);
  std::vector<uint8_t> buffer(expected.size());
  // The descriptor is one byte short of the XML. The call returns the full length and reports
  // CCI_BUFFER_TOO_SMALL.
  ByteArrayDescriptor descriptor{buffer.data(), static_cast<int32_t>(buffer.size() - 1)};
  int rc = -1;
  EXPECT_EQ(cniElementAsBitstream(&rc, body, &descriptor, nullptr, nullptr, nullptr, 0, 1208, 0),
            static_cast<int32_t>(expected.size()));
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  // At exactly the XML's length the call succeeds. No terminator is written or needed, since the
  // buffer is compared as a range.
  descriptor.size = static_cast<int32_t>(buffer.size());
  cniElementAsBitstream(&rc, body, &descriptor, nullptr, nullptr, nullptr, 0, 1208, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
  corbel::destroyMessage(message);
}

TEST_F(Corbel, ReadsXmlFragmentsIntoTrees) {
  BrokerElement* body = nullptr;
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
  // The input has a declaration, a comment, a single-quoted attribute, character references and
  // whitespace between elements. The serialised form below shows the declaration, the comment and
  // the whitespace-only text all gone. &#x20AC; and &#65; are resolved to the euro sign and A.
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- c --><Envelope a='1 &amp; 2'>\n  <Q>A&lt;B &#x20AC;&#65;</Q>\n"
      "  <E/><F><G x=\"&quot;\">t</G></F>\n</Envelope>";
  BrokerElement* envelope = corbel::addXml(body, xml);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(corbel::serialize(body),
            "<Envelope a=\"1 &amp; 2\"><Q>A&lt;B \xE2\x82\xAC" "A</Q><E/><F><G x=\"&quot;\">t</G></F></Envelope>");
  int rc = -1;
  BrokerElement* q = cniSearchFirstChild(&rc, envelope, CCI_MATCH_NAME, 0, u"Q");
  BrokerChar value[16];
  // A, <, B, space, euro sign, A: 6 UTF-16 units.
  EXPECT_EQ(cniElementCharacterValue(&rc, q, value, 16), 6);
  EXPECT_EQ(std::u16string(value), u"A<B \u20AC" u"A");
  // Matching on both name and type finds attribute a on Envelope.
  BrokerElement* a = cniSearchFirstChild(&rc, envelope, CCI_MATCH_NAME | CCI_MATCH_TYPE,
                                         CCI_ELEMENT_ATTRIBUTE, u"a");
  ASSERT_NE(a, nullptr);

  const std::string before = corbel::serialize(body);
  // Each fragment fails: a mismatched close, an unclosed element, an unquoted attribute, an
  // unknown entity, &#0;, bare text, an unclosed comment, a cut-off declaration, an invalid byte,
  // and 300 '<'.
  for (const std::string& bad :
       {std::string("<a><b></a>"), std::string("<a>"), std::string("<a x=1/>"),
        std::string("<a>&bogus;</a>"), std::string("<a>&#0;</a>"), std::string("text"),
        std::string("<a/><!-- open"), std::string("<?xml"), std::string("<a>\x87</a>"),
        std::string(300, '<')}) {
    EXPECT_EQ(corbel::addXml(body, bad), nullptr) << bad;
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<d>";
  // 300 nested opening tags are also refused.
  EXPECT_EQ(corbel::addXml(body, deep), nullptr);
  // Each failed addXml must leave the body exactly as before.
  EXPECT_EQ(corbel::serialize(body), before);  // nothing added by a failure
  corbel::destroyMessage(message);
}

TEST_F(Corbel, InfoRecordsReportCutShortSlots) {
  // The broker name is 300 units long, longer than the 256-unit slots below.
  corbel::setBrokerNames(std::u16string(300, u'b'), u"EG", u"");
  std::vector<BrokerChar> a(256), b(256), c(256);
  BrokerInfoRecord record{};
  record.version = BROKER_INFO_VERSION;
  // Each slot gets a 256-unit buffer, with its two counts starting at 0.
  record.brokerName = {a.data(), 256, 0, 0};
  record.executionGroupName = {b.data(), 256, 0, 0};
  record.queueManagerName = {c.data(), 256, 0, 0};
  int rc = -1;
  cciGetBrokerInfo(&rc, &record);
  EXPECT_EQ(rc, 0);
  // The slot takes 255 units plus a terminator. whole still reports all 300, so the caller can
  // tell the name was cut.
  EXPECT_EQ(record.brokerName.delivered, 255);
  EXPECT_EQ(record.brokerName.whole, 300);
  EXPECT_EQ(std::u16string(b.data()), u"EG");
  // An empty name reports a whole length of 0.
  EXPECT_EQ(record.queueManagerName.whole, 0);

  BrokerNode* node = corbel::createNode("Flow1", "In", "ComOrvikZKInputNode");
  NodeInfoRecord info{};
  info.version = BROKER_INFO_VERSION;
  info.messageFlowName = {a.data(), 256, 0, 0};
  cniGetBrokerInfo(&rc, node, &info);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(a.data()), u"Flow1");
  // A record with version 1 is refused with CCI_INVALID_ARGUMENT.
  record.version = 1;
  cciGetBrokerInfo(&rc, &record);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(Corbel, InjectedFaultsAndCounts) {
  BrokerNode* source = corbel::createNode("F", "a", "ComOrvikZKGetNode");
  corbel::setAttribute(source, "queueName", "Q1");
  // The connection has no target, so cciGetTargetNode answers null with CCI_NOT_FOUND.
  BrokerConnection* connection = corbel::createConnection(source, nullptr);
  int rc = -1;
  EXPECT_EQ(cciGetSourceNode(&rc, connection), source);
  EXPECT_EQ(cciGetTargetNode(&rc, connection), nullptr);
  EXPECT_EQ(rc, CCI_NOT_FOUND);

  corbel::recordSizes(true);
  // The next GetNodeAttribute call reports CCI_BUFFER_TOO_SMALL even though 8 units are enough for
  // "Q1". It still returns the real length, 2.
  corbel::tooSmallOnce(corbel::Function::GetNodeAttribute);
  BrokerChar value[8];
  EXPECT_EQ(cciGetNodeAttribute(&rc, source, u"queueName", value, 8), 2);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  // 3 units hold "Q1" plus its terminator, and the one-shot fault is already used up.
  EXPECT_EQ(cciGetNodeAttribute(&rc, source, u"queueName", value, 3), 2);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(value), u"Q1");
  EXPECT_EQ(corbel::sizeArguments(corbel::Function::GetNodeAttribute),
            (std::vector<std::vector<int32_t>>{{8}, {3}}));
  cciGetNodeAttribute(&rc, source, u"missing", value, 8);
  EXPECT_EQ(rc, CCI_NOT_FOUND);

  // This fault forces the return code and replaces the result with -7 for the next two calls.
  corbel::Fault fault;
  fault.returnCode = CCI_BUFFER_TOO_SMALL;
  fault.overrideResult = true;
  fault.result = -7;
  fault.times = 2;
  corbel::injectFault(corbel::Function::GetNodeType, fault);
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), -7);
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), -7);
  // After the fault is spent, the real call runs. "ComOrvikZKGetNode" is 17 units, longer than the
  // 8-unit buffer, so it returns 17 and genuinely reports CCI_BUFFER_TOO_SMALL.
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), 17);  // the fault is spent
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);

  // Every later GetSourceNode call answers null with code 9 until clearFaults.
  corbel::failAlways(corbel::Function::GetSourceNode, 9);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cciGetSourceNode(&rc, connection), nullptr);
    EXPECT_EQ(rc, 9);
  }
  // The count includes faulted calls: one real call at the top plus three failed ones makes 4.
  EXPECT_EQ(corbel::callCount(corbel::Function::GetSourceNode), 4u);
  EXPECT_EQ(corbel::callCount(corbel::Function::GetNodeType), 3u);
  corbel::clearFaults();
  EXPECT_EQ(cciGetSourceNode(&rc, connection), source);
}

TEST_F(Corbel, ManyThreadsReadWhileTheModelChanges) {
  BrokerElement* body = nullptr;
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
  corbel::addCharacter(body, "Text", "v");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each round serialises the body. It is accepted with or without the transient X folder;
    // anything else, or a non-zero code, counts as torn.
    readers.emplace_back([&] {
      while (!stop.load()) {
        int rc = 0;
        BrokerElement* root = cniRootElement(&rc, message);
        BrokerElement* last = cniLastChild(&rc, root);
        uint8_t buffer[64];
        ByteArrayDescriptor d{buffer, sizeof buffer};
        const int32_t n =
            cniElementAsBitstream(&rc, last, &d, nullptr, nullptr, nullptr, 0, 1208, 0);
        const std::string xml(reinterpret_cast<char*>(buffer), rc == 0 ? n : 0);
        if (rc != 0 || (xml != "<Text>v</Text>" && xml != "<Text>v</Text><X/>")) ++torn;
        rounds.fetch_add(1);
      }
    });
  }
  auto waitRounds = [&](int target) {
    while (rounds.load() < target) std::this_thread::yield();
  };
  // Waits until the readers have made at least four rounds in total, so the changes below overlap
  // with reading.
  waitRounds(4);
  // Each pass adds and removes a folder on the shared body and creates and destroys an unrelated
  // message.
  for (int i = 0; i < 200; ++i) {
    BrokerElement* e = corbel::addFolder(body, "X");
    BrokerMessage* other = corbel::createMessage();
    corbel::removeElement(e);
    corbel::destroyMessage(other);
  }
  // Four more rounds ensure that reads also ran after the last change.
  waitRounds(rounds.load() + 4);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Only the readers call cniRootElement here, once per round, so the count must equal rounds.
  EXPECT_EQ(corbel::callCount(corbel::Function::RootElement), static_cast<uint64_t>(rounds.load()));
  EXPECT_EQ(corbel::serialize(body), "<Text>v</Text>");
  corbel::destroyMessage(message);
}

// The body of a message as cniElementAsBitstream delivers it ("" on any failure).
std::string bitstream(BrokerElement* element) {
  // A body longer than 128 bytes sets CCI_BUFFER_TOO_SMALL and so also yields "".
  uint8_t buffer[128];
  ByteArrayDescriptor d{buffer, sizeof buffer};
  int rc = -1;
  const int32_t n = cniElementAsBitstream(&rc, element, &d, nullptr, nullptr, nullptr, 0, 1208, 0);
  return rc == 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)) : "";
}

std::u16string attribute(BrokerNode* node, const BrokerChar* name) {
  BrokerChar value[16];
  int rc = -1;
  cciGetNodeAttribute(&rc, node, name, value, 16);
  // "(failed)" is never one of the values that callers accept.
  return rc == 0 ? std::u16string(value) : u"(failed)";
}

// Broker threads each build, read, trim and destroy messages of their own while
// another thread reads a message it did not build and the set-up changes nodes and
// connections: every answer is whole and every call is counted.
TEST_F(Corbel, ThreadsWorkOnTheirOwnMessagesWhileTheTopologyChanges) {
  BrokerElement* sharedBody = nullptr;
  BrokerMessage* shared = corbel::buildMessage(corbel::MessageFields(), &sharedBody);
  corbel::addCharacter(sharedBody, "Text", "v");
  BrokerNode* input = corbel::createNode("F", "In", "InputNode");
  corbel::setAttribute(input, "queueName", "AAAA");
  // This connection has a source and no target; the reader checks only its source, which nothing
  // changes.
  BrokerConnection* stable = corbel::createConnection(input, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      int rc = -1;
      if (bitstream(cniLastChild(&rc, cniRootElement(&rc, shared))) != "<Text>v</Text>") ++wrong;
      const std::u16string queue = attribute(input, u"queueName");
      // The set-up loop alternates queueName between BBBB and AAAA, so either value is whole.
      if (queue != u"AAAA" && queue != u"BBBB") ++wrong;
      if (cciGetSourceNode(&rc, stable) != input) ++wrong;
      ++reads;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  constexpr int kWorkers = 3, kMessages = 1000;
  // Each worker decrements this when it finishes; the topology loop keeps going until it reaches
  // 0.
  std::atomic<int> working{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        BrokerElement* body = nullptr;
        BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
        const std::string id = std::to_string(w) + "." + std::to_string(i);
        corbel::addXml(body, "<Order><Id>" + id + "</Id><Scratch/></Order>");
        int rc = -1;
        BrokerElement* last = cniLastChild(&rc, cniRootElement(&rc, message));
        BrokerElement* order = cniSearchFirstChild(&rc, last, CCI_MATCH_NAME, 0, u"Order");
        // Removes Scratch, the last child of Order, so the serialised body must show only Id.
        corbel::removeElement(cniLastChild(&rc, order));
        // last == body confirms the root's last child is the body. Because of ||, bitstream runs
        // only when that holds.
        if (last != body || bitstream(body) != "<Order><Id>" + id + "</Id></Order>") ++wrong;
        corbel::destroyMessage(message);
        // After destroy, the message's own handle must answer null with CCI_INVALID_OBJECT.
        if (cniRootElement(&rc, message) != nullptr || rc != CCI_INVALID_OBJECT) ++wrong;
      }
      --working;
    });
  }
  uint64_t changes = 0;
  // Runs at least 50 changes and keeps going while any worker is still busy.
  for (; working.load() > 0 || changes < 50; ++changes) {
    BrokerNode* node = corbel::createNode("F", "Out", "OutputNode");
    BrokerConnection* connection = corbel::createConnection(input, node);
    int rc = -1;
    if (cciGetTargetNode(&rc, connection) != node) ++wrong;
    corbel::setAttribute(input, "queueName", changes % 2 == 0 ? "BBBB" : "AAAA");
    corbel::destroyConnection(connection);
    corbel::destroyNode(node);
  }
  for (auto& t : workers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(wrong.load(), 0);
  const uint64_t built = kWorkers * kMessages;
  using corbel::Function;
  EXPECT_EQ(corbel::callCount(Function::RootElement), 2 * built + reads.load());
  EXPECT_EQ(corbel::callCount(Function::LastChild), 2 * built + reads.load());
  // With wrong at 0, every worker message reached bitstream once, and each read adds one more
  // call.
  EXPECT_EQ(corbel::callCount(Function::ElementAsBitstream), built + reads.load());
  EXPECT_EQ(corbel::callCount(Function::GetSourceNode), reads.load());
  // GetTargetNode is called once per topology change and nowhere else.
  EXPECT_EQ(corbel::callCount(Function::GetTargetNode), changes);
  EXPECT_EQ(corbel::serialize(sharedBody), "<Text>v</Text>");
  corbel::destroyMessage(shared);
}

// A message outlives the thread that built it: other threads find, read, extend and
// destroy it. The partition an ended thread leaves serves the next thread.
TEST_F(Corbel, MessagesOutliveTheirThreadAndPartitionsAreReused) {
  BrokerMessage* message = nullptr;
  BrokerElement* body = nullptr;
  std::thread([&] {
    // The message is built on a thread that ends before the main thread touches it.
    message = corbel::buildMessage(corbel::MessageFields(), &body);
    corbel::addCharacter(body, "A", "1");
  }).join();
  const size_t partitions = corbel::partitionCount();
  EXPECT_GE(partitions, 1u);
  // The main thread extends a message that another thread built.
  BrokerElement* added = corbel::addCharacter(body, "B", "2");  // from another thread
  ASSERT_NE(added, nullptr);
  std::string seen;
  std::thread([&] { seen = bitstream(body); }).join();
  EXPECT_EQ(seen, "<A>1</A><B>2</B>");

  // One after the other, each new thread takes the partition the last one left.
  for (int i = 0; i < 8; ++i) {
    // Each thread starts after the previous one has ended, so the partition count stays the same.
    std::thread([] { corbel::createMessage(); }).join();
    EXPECT_EQ(corbel::partitionCount(), partitions);
  }
  // Side by side, each needs its own; when they have ended, the next ones reuse them.
  auto sideBySide = [] {
    // Each thread waits until all three have created a message, so all three are alive at once and
    // need partitions of their own.
    constexpr int kThreads = 3;
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        corbel::createMessage();
        ++created;
        while (created.load() < kThreads) std::this_thread::yield();
      });
    }
    for (auto& t : threads) t.join();
  };
  sideBySide();
  const size_t most = corbel::partitionCount();
  EXPECT_GE(most, 3u);
  // Once those threads have ended, a second side-by-side round reuses their partitions rather than
  // adding more.
  sideBySide();
  EXPECT_EQ(corbel::partitionCount(), most);

  // A different thread destroys the message, and afterwards its handles are unknown to every
  // thread.
  std::thread([&] { corbel::destroyMessage(message); }).join();
  int rc = -1;
  EXPECT_EQ(cniRootElement(&rc, message), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_OBJECT);
  cniLastChild(&rc, added);  // went with its message, whoever added it
  EXPECT_EQ(rc, CCI_INVALID_OBJECT);
  EXPECT_EQ(corbel::serialize(body), "");
}

// Handles no partition holds (never valid, or of a destroyed message) answer 34 from
// every element function and are refused by the control interface, while other
// threads hold messages of their own.
TEST_F(Corbel, UnknownHandlesAreInvalidObjectsEverywhere) {
  // Two holders keep messages of their own alive until done, so the unknown-handle checks run
  // while other partitions hold live handles.
  std::atomic<int> built{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      BrokerMessage* own = corbel::createMessage();
      corbel::addFolder(corbel::rootOf(own), "Own");
      ++built;
      while (!done.load()) std::this_thread::yield();
      corbel::destroyMessage(own);
    });
  }
  while (built.load() < 2) std::this_thread::yield();
  BrokerElement* gone = nullptr;
  BrokerMessage* goneMessage = nullptr;
  std::thread([&] {
    goneMessage = corbel::buildMessage(corbel::MessageFields(), &gone);
    corbel::destroyMessage(goneMessage);
  }).join();
  // This is a zeroed array that the broker never handed out, used as a handle.
  int never[8] = {};
  auto* bogus = reinterpret_cast<BrokerElement*>(never);

  // Each entry calls one element function on a handle and returns the code it set.
  const std::vector<std::pair<const char*, int (*)(BrokerElement*)>> calls = {
      {"cniLastChild", [](BrokerElement* e) { int rc = -1; cniLastChild(&rc, e); return rc; }},
      {"cniSearchFirstChild", [](BrokerElement* e) { int rc = -1; cniSearchFirstChild(&rc, e, 0, 0, nullptr); return rc; }},
      {"cniSearchNextSibling", [](BrokerElement* e) { int rc = -1; cniSearchNextSibling(&rc, e, 0, 0, nullptr); return rc; }},
      {"cniElementName", [](BrokerElement* e) { int rc = -1; BrokerChar b[8]; cniElementName(&rc, e, b, 8); return rc; }},
      {"cniElementCharacterValue", [](BrokerElement* e) { int rc = -1; BrokerChar b[8]; cniElementCharacterValue(&rc, e, b, 8); return rc; }},
      {"cniElementDateValue", [](BrokerElement* e) { int rc = -1; cniElementDateValue(&rc, e); return rc; }},
      {"cniElementGmtTimeValue", [](BrokerElement* e) { int rc = -1; cniElementGmtTimeValue(&rc, e); return rc; }},
      {"cniElementByteArrayValue", [](BrokerElement* e) { int rc = -1; uint8_t b[8]; ByteArrayDescriptor d{b, 8}; cniElementByteArrayValue(&rc, e, &d); return rc; }},
      {"cniElementAsBitstream", [](BrokerElement* e) { int rc = -1; uint8_t b[8]; ByteArrayDescriptor d{b, 8}; cniElementAsBitstream(&rc, e, &d, nullptr, nullptr, nullptr, 0, 1208, 0); return rc; }},
  };
  // The three kinds of unknown element handle are one never issued, one from a destroyed message,
  // and null. For each, the helper calls add nothing and serialise to "".
  for (BrokerElement* unknown : {bogus, gone, static_cast<BrokerElement*>(nullptr)}) {
    for (const auto& call : calls) EXPECT_EQ(call.second(unknown), CCI_INVALID_OBJECT) << call.first;
    EXPECT_EQ(corbel::addFolder(unknown, "X"), nullptr);
    EXPECT_EQ(corbel::addXml(unknown, "<a/><b/>"), nullptr);
    EXPECT_EQ(corbel::serialize(unknown), "");
    corbel::removeElement(unknown);  // nothing to remove
  }
  // The same checks apply to message handles, both never-issued and destroyed.
  for (BrokerMessage* unknown : {reinterpret_cast<BrokerMessage*>(never), goneMessage}) {
    int rc = -1;
    EXPECT_EQ(cniRootElement(&rc, unknown), nullptr);
    EXPECT_EQ(rc, CCI_INVALID_OBJECT);
    EXPECT_EQ(corbel::rootOf(unknown), nullptr);
    corbel::destroyMessage(unknown);  // nothing to destroy
  }
  done = true;
  for (auto& t : holders) t.join();
}

}  // namespace

// The handle set against std::set over random inserts and erases: a pool twice the
// size of a half-full table keeps runs long and wrapping past the table's end, where
// an erase that moved entries wrongly would hide one from later lookups.
TEST(PointerSet, AgreesWithAnOrderedSetOverRandomInsertsAndErases) {
  // Distinct 48-byte items give the set distinct addresses to hold.
  struct Item {
    char bytes[48];
  };
  std::vector<Item> pool(200);
  corbel::detail::PointerSet<Item> set;
  std::set<const Item*> reference;
  // A fixed seed makes every run draw the same sequence of steps.
  std::mt19937 random(7);
  for (int step = 0; step < 50000; ++step) {
    const Item* item = &pool[random() % pool.size()];
    if (random() % 2 == 0) {
      set.insert(item);
      reference.insert(item);
    } else {
      set.erase(item);
      reference.erase(item);
    }
    // Size is compared after every step. The full membership check runs only every 97 steps to
    // keep the run short.
    ASSERT_EQ(reference.size(), set.size()) << "step " << step;
    if (step % 97 == 0) {
      for (const Item& each : pool) {
        ASSERT_EQ(reference.count(&each) != 0, set.contains(&each)) << "step " << step;
      }
    }
  }
  EXPECT_FALSE(set.contains(nullptr));  // the mark of an empty slot is no handle
  // Inserting and erasing null must leave the size unchanged.
  set.insert(nullptr);
  set.erase(nullptr);
  EXPECT_EQ(reference.size(), set.size());
  // After clear the set is empty and still usable for new inserts.
  set.clear();
  EXPECT_EQ(0u, set.size());
  EXPECT_FALSE(set.contains(&pool[0]));
  set.insert(&pool[0]);
  EXPECT_TRUE(set.contains(&pool[0]));
}

// Returns the size or offset numbered which, as a C translation unit sees it, in the order of the
// cxx array below.
extern "C" size_t plugin_layout_c(int which);

// The interface header is plain C: a C translation unit sees the same records.
TEST(BrokerInterface, CAndCxxSeeTheSameRecords) {
  // The order of this list must match the numbering plugin_layout_c uses.
  const size_t cxx[] = {sizeof(BrokerChar), sizeof(BrokerString), sizeof(BrokerInfoRecord),
                        sizeof(NodeInfoRecord), sizeof(UserExitFunctionTable),
                        offsetof(UserExitFunctionTable, nodeCompletion),
                        sizeof(ByteArrayDescriptor), sizeof(BrokerGmtTime)};
  for (int i = 0; i < static_cast<int>(sizeof cxx / sizeof cxx[0]); ++i) {
    EXPECT_EQ(cxx[i], plugin_layout_c(i)) << "record " << i;
  }
  // BrokerChar must be two bytes, the width of the u"" literals passed for names throughout.
  EXPECT_EQ(2u, sizeof(BrokerChar));
}
