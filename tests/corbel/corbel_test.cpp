// The in-memory broker: return codes, conversions, trees, faults and threads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "corbel/control.h"

namespace {

class Corbel : public ::testing::Test {
 protected:
  void SetUp() override { corbel::reset(); }
  void TearDown() override { corbel::reset(); }
};

TEST_F(Corbel, ConvertsUtf8AndUtf16BothWaysIncludingSupplementaryCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  int rc = -1;
  BrokerChar units[8];
  EXPECT_EQ(cciMbsToUcs(&rc, text.c_str(), units, 8, 1208), 5);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(units), u"a\u00E9\u20AC\U0001F600");
  char bytes[16];
  EXPECT_EQ(cciUcsToMbs(&rc, units, bytes, 5, 1208), 10);  // too small: the size needed
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(cciUcsToMbs(&rc, units, bytes, 11, 1208), 10);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(bytes), text);
  cciUcsToMbs(&rc, units, bytes, 11, 1252);
  EXPECT_EQ(rc, CCI_INVALID_CODEPAGE);
  cciMbsToUcs(&rc, text.c_str(), units, 8, 437);
  EXPECT_EQ(rc, CCI_INVALID_CODEPAGE);
}

TEST_F(Corbel, RefusesMalformedText) {
  int rc = 0;
  BrokerChar units[8];
  char bytes[8];
  for (const char* bad : {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    cciMbsToUcs(&rc, bad, units, 8, 1208);
    EXPECT_EQ(rc, CCI_INVALID_DATA) << bad;
  }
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
  cciRegisterUserExit(&rc, u"FlowTap", nullptr, &table);
  EXPECT_EQ(rc, CCI_DUPLICATE_EXIT);
  for (const BrokerChar* bad : {u"", u"Flow Tap", static_cast<const BrokerChar*>(nullptr)}) {
    cciRegisterUserExit(&rc, bad, nullptr, &table);
    EXPECT_EQ(rc, CCI_INVALID_EXIT_NAME);
  }
  EXPECT_TRUE(corbel::findUserExit("FlowTap", nullptr));
  EXPECT_EQ(corbel::userExits().size(), 1u);
}

TEST_F(Corbel, NavigatesTreesAndReadsTypedValues) {
  BrokerElement* body = nullptr;
  corbel::MessageFields fields;
  fields.hasMsgId = fields.hasPutDate = fields.hasPutTime = true;
  fields.msgId = {1, 2, 3};
  fields.putDate = {2026, 12, 12};
  fields.putTime = {9, 5, 7.25f};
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
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20261212);
  BrokerGmtTime t = cniElementGmtTimeValue(&rc, cniSearchFirstChild(&rc, zkmd, 4, 0, u"PutTime"));
  EXPECT_EQ(t.seconds, 7.25f);
  cniElementDateValue(&rc, zkmd);
  EXPECT_EQ(rc, CCI_NO_VALUE);
  uint8_t small[2];
  ByteArrayDescriptor descriptor{small, 2};
  BrokerElement* id = cniSearchFirstChild(&rc, zkmd, 4, 0, u"MsgId");
  EXPECT_EQ(cniElementByteArrayValue(&rc, id, &descriptor), 3);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  BrokerChar name[4];
  EXPECT_EQ(cniElementName(&rc, id, name, 4), 5);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(cniSearchFirstChild(&rc, zkmd, 4, 0, u"Nothing"), nullptr);
  corbel::destroyMessage(message);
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
  const std::string expected = "<Envelope><H x=\"&quot;q&quot;\">a&lt;b&amp;c</H><Empty/></Envelope>";
  EXPECT_EQ(corbel::serialize(body), expected);
  std::vector<uint8_t> buffer(expected.size());
  ByteArrayDescriptor descriptor{buffer.data(), static_cast<int32_t>(buffer.size() - 1)};
  int rc = -1;
  EXPECT_EQ(cniElementAsBitstream(&rc, body, &descriptor, nullptr, nullptr, nullptr, 0, 1208, 0),
            static_cast<int32_t>(expected.size()));
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  descriptor.size = static_cast<int32_t>(buffer.size());
  cniElementAsBitstream(&rc, body, &descriptor, nullptr, nullptr, nullptr, 0, 1208, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
  corbel::destroyMessage(message);
}

TEST_F(Corbel, ReadsXmlFragmentsIntoTrees) {
  BrokerElement* body = nullptr;
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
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
  EXPECT_EQ(cniElementCharacterValue(&rc, q, value, 16), 6);
  EXPECT_EQ(std::u16string(value), u"A<B \u20AC" u"A");
  BrokerElement* a = cniSearchFirstChild(&rc, envelope, CCI_MATCH_NAME | CCI_MATCH_TYPE,
                                         CCI_ELEMENT_ATTRIBUTE, u"a");
  ASSERT_NE(a, nullptr);

  const std::string before = corbel::serialize(body);
  for (const std::string& bad :
       {std::string("<a><b></a>"), std::string("<a>"), std::string("<a x=1/>"),
        std::string("<a>&bogus;</a>"), std::string("<a>&#0;</a>"), std::string("text"),
        std::string("<a/><!-- open"), std::string("<?xml"), std::string("<a>\x87</a>"),
        std::string(300, '<')}) {
    EXPECT_EQ(corbel::addXml(body, bad), nullptr) << bad;
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<d>";
  EXPECT_EQ(corbel::addXml(body, deep), nullptr);
  EXPECT_EQ(corbel::serialize(body), before);  // nothing added by a failure
  corbel::destroyMessage(message);
}

TEST_F(Corbel, InfoRecordsReportCutShortSlots) {
  corbel::setBrokerNames(std::u16string(300, u'b'), u"EG", u"");
  std::vector<BrokerChar> a(256), b(256), c(256);
  BrokerInfoRecord record{};
  record.version = BROKER_INFO_VERSION;
  record.brokerName = {a.data(), 256, 0, 0};
  record.executionGroupName = {b.data(), 256, 0, 0};
  record.queueManagerName = {c.data(), 256, 0, 0};
  int rc = -1;
  cciGetBrokerInfo(&rc, &record);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(record.brokerName.delivered, 255);
  EXPECT_EQ(record.brokerName.whole, 300);
  EXPECT_EQ(std::u16string(b.data()), u"EG");
  EXPECT_EQ(record.queueManagerName.whole, 0);

  BrokerNode* node = corbel::createNode("Flow1", "In", "ComOrvikZKInputNode");
  NodeInfoRecord info{};
  info.version = BROKER_INFO_VERSION;
  info.messageFlowName = {a.data(), 256, 0, 0};
  cniGetBrokerInfo(&rc, node, &info);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(a.data()), u"Flow1");
  record.version = 1;
  cciGetBrokerInfo(&rc, &record);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(Corbel, InjectedFaultsAndCounts) {
  BrokerNode* source = corbel::createNode("F", "a", "ComOrvikZKGetNode");
  corbel::setAttribute(source, "queueName", "Q1");
  BrokerConnection* connection = corbel::createConnection(source, nullptr);
  int rc = -1;
  EXPECT_EQ(cciGetSourceNode(&rc, connection), source);
  EXPECT_EQ(cciGetTargetNode(&rc, connection), nullptr);
  EXPECT_EQ(rc, CCI_NOT_FOUND);

  corbel::recordSizes(true);
  corbel::tooSmallOnce(corbel::Function::GetNodeAttribute);
  BrokerChar value[8];
  EXPECT_EQ(cciGetNodeAttribute(&rc, source, u"queueName", value, 8), 2);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(cciGetNodeAttribute(&rc, source, u"queueName", value, 3), 2);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::u16string(value), u"Q1");
  EXPECT_EQ(corbel::sizeArguments(corbel::Function::GetNodeAttribute),
            (std::vector<std::vector<int32_t>>{{8}, {3}}));
  cciGetNodeAttribute(&rc, source, u"missing", value, 8);
  EXPECT_EQ(rc, CCI_NOT_FOUND);

  corbel::Fault fault;
  fault.returnCode = CCI_BUFFER_TOO_SMALL;
  fault.overrideResult = true;
  fault.result = -7;
  fault.times = 2;
  corbel::injectFault(corbel::Function::GetNodeType, fault);
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), -7);
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), -7);
  EXPECT_EQ(cciGetNodeType(&rc, source, value, 8), 17);  // the fault is spent
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);

  corbel::failAlways(corbel::Function::GetSourceNode, 9);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cciGetSourceNode(&rc, connection), nullptr);
    EXPECT_EQ(rc, 9);
  }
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
  waitRounds(4);
  for (int i = 0; i < 200; ++i) {
    BrokerElement* e = corbel::addFolder(body, "X");
    BrokerMessage* other = corbel::createMessage();
    corbel::removeElement(e);
    corbel::destroyMessage(other);
  }
  waitRounds(rounds.load() + 4);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(corbel::callCount(corbel::Function::RootElement), static_cast<uint64_t>(rounds.load()));
  EXPECT_EQ(corbel::serialize(body), "<Text>v</Text>");
  corbel::destroyMessage(message);
}

}  // namespace

extern "C" size_t plugin_layout_c(int which);

// The interface header is plain C: a C translation unit sees the same records.
TEST(BrokerInterface, CAndCxxSeeTheSameRecords) {
  const size_t cxx[] = {sizeof(BrokerChar), sizeof(BrokerString), sizeof(BrokerInfoRecord),
                        sizeof(NodeInfoRecord), sizeof(UserExitFunctionTable),
                        offsetof(UserExitFunctionTable, nodeCompletion),
                        sizeof(ByteArrayDescriptor), sizeof(BrokerGmtTime)};
  for (int i = 0; i < static_cast<int>(sizeof cxx / sizeof cxx[0]); ++i) {
    EXPECT_EQ(cxx[i], plugin_layout_c(i)) << "record " << i;
  }
  EXPECT_EQ(2u, sizeof(BrokerChar));
}
