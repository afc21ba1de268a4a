// Broker and node context, the message descriptor and local-environment destinations.
#include <cstring>
#include <string>
#include <vector>

#include "broker/BrokerInfo.h"
#include "broker/ByteArray.h"
#include "broker/VH3SoapHeader.h"
#include "broker/LocalEnvironment.h"
#include "broker/NodeContext.h"
#include "broker/ZKContext.h"
#include "broker_fixture.h"

namespace brokertest {
namespace {

using Context = BrokerTest;

// The broker classes trace under "class " and their fully qualified name.
TEST_F(Context, ClassesTraceUnderTheirClassLabel) {
  Logger::shutdown();
  Logger::init(logFile_, LogLevel::Error, true, 0, 0);
  // The logger is restarted on the fixture's file at Error level. Each Enter and Exit line counted
  // below must still appear there exactly once.
  BrokerMessage* message = corbel::createMessage();
  {
    BrokerInfo info;
    NodeContext node(nullptr);
    ZKContext zk(nullptr);
    LocalEnvironment environment(nullptr);
    VH3SoapHeader header(nullptr);
    // A one-byte zeroed buffer with size 0, so the ByteArray is built and destroyed over an empty
    // value.
    ByteArray bytes(boost::shared_ptr<char[]>(new char[1]()), 0);
  }
  corbel::destroyMessage(message);
  for (const char* name :
       {"BrokerInfo", "NodeContext", "ZKContext", "LocalEnvironment", "VH3SoapHeader", "ByteArray"}) {
    // For "NodeContext" the expected lines are "class
    // trelmon::domains::mb::userexit::NodeContext::NodeContext: --> Enter" and
    // "...::NodeContext::~NodeContext: <-- Exit".
    const std::string label = std::string("class trelmon::domains::mb::userexit::") + name + "::";
    EXPECT_EQ(1, logged(label + name + ": --> Enter")) << name;
    if (std::string(name) != "ZKContext") {  // its destructor is not traced
      EXPECT_EQ(1, logged(label + "~" + name + ": <-- Exit")) << name;
    }
  }
}

// Only the exact names map to a type. A trailing character, a missing last character, a different
// case, a trailing space or an empty name all give UnknownNode.
TEST_F(Context, NodeTypeNamesMatchExactly) {
  const struct {
    const char* name;
    NodeType type;
  } cases[] = {
      {"ComOrvikZKInputNode", ZKInputNode},
      {"ComOrvikZKOutputNode", ZKOutputNode},
      {"ComOrvikZKGetNode", ZKGetNode},
      {"ComOrvikJMSClientInputNode", JMSClientInputNode},
      {"ComOrvikJMSClientOutputNode", JMSClientOutputNode},
      {"ComOrvikJMSClientReplyNode", JMSClientReplyNode},
      {"ComOrvikWSInputNode", WSInputNode},
      {"ComOrvikWSRequestNode", WSRequestNode},
      {"ComOrvikWSReplyNode", WSReplyNode},
      {"ComOrvikSOAPInputNode", SOAPInputNode},
      {"ComOrvikSOAPRequestNode", SOAPRequestNode},
      {"ComOrvikSOAPReplyNode", SOAPReplyNode},
      {"ComOrvikSOAPAsyncRequestNode", SOAPAsyncRequestNode},
      {"ComOrvikSOAPAsyncResponseNode", SOAPAsyncResponseNode},
      {"ComOrvikZKInputNodeX", UnknownNode},
      {"ComOrvikZKInputNod", UnknownNode},
      {"comorvikzkinputnode", UnknownNode},
      {"ComOrvikSOAPInputNode ", UnknownNode},
      {"", UnknownNode},
      // Units beyond ASCII never match, also where their low byte would ("\u0165").
      {"ComOrvikZKInputNod\xC3\xA9", UnknownNode},
      {"ComOrvikZKInputNod\xC5\xA5", UnknownNode},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh node, so no type kept from an earlier case can leak into the next.
    NodeContext node(corbel::createNode("F", "n", c.name));
    EXPECT_EQ(node.getNodeType(), c.type) << c.name;
  }
  // A type name longer than the first buffer takes a second call.
  corbel::recordSizes(true);
  NodeContext longName(corbel::createNode("F", "n", std::string(200, 'x')));
  EXPECT_EQ(longName.getNodeType(), UnknownNode);
  // The first call offers a 128-unit buffer. The 200-character name then needs 201 (its length
  // plus one), so exactly two calls are recorded.
  EXPECT_EQ(corbel::sizeArguments(Function::GetNodeType),
            (std::vector<std::vector<int32_t>>{{128}, {201}}));
}

// An unknown type is not kept, so two reads make two broker calls. A known type is kept after its
// first read, so the total only reaches 3.
TEST_F(Context, UnknownTypeIsAskedAgainAndNullNodeLogsNoNode) {
  NodeContext unknown(corbel::createNode("F", "n", "ComOrvikZKInputNodeX"));
  unknown.getNodeType();
  unknown.getNodeType();
  EXPECT_EQ(calls(Function::GetNodeType), 2u);
  NodeContext known(corbel::createNode("F", "n", "ComOrvikZKGetNode"));
  known.getNodeType();
  known.getNodeType();
  EXPECT_EQ(calls(Function::GetNodeType), 3u);

  NodeContext none(nullptr);
  EXPECT_EQ(none.getNodeType(), UnknownNode);
  EXPECT_EQ(logged("DEBUG NodeContext::loadNodeType: No node"), 1);
  // Three of these lines come from the two unknown reads and the null node's read, since 0 is what
  // UnknownNode logs as. The known node logs another number.
  EXPECT_EQ(logged("DEBUG NodeContext::getNodeType: Node type = 0"), 3);
  // With no node, getAttribute answers empty without calling the broker at all.
  EXPECT_FALSE(none.getAttribute("queueName"));
  EXPECT_EQ(calls(Function::GetNodeAttribute), 0u);
}

// The type name is compared in the broker's UTF-16, so no conversion can fail it.
TEST_F(Context, NodeTypeIsReadWithoutAConversionAndAskedAgainAfterAFailure) {
  corbel::failAlways(Function::UcsToMbs, CCI_FAILURE);
  NodeContext node(corbel::createNode("F", "n", "ComOrvikWSReplyNode"));
  EXPECT_EQ(node.getNodeType(), WSReplyNode);
  // Every UTF-16 to multibyte conversion is set to fail, yet the type still resolves, and no
  // conversion is even attempted.
  EXPECT_EQ(calls(Function::UcsToMbs), 0u);
  // A broker failure of the type call itself is silent and leaves the type unknown
  // until the next request.
  NodeContext failing(corbel::createNode("F", "n", "ComOrvikWSReplyNode"));
  // One failure is injected into the next type call. The first read comes back unknown with no
  // ERROR line, and the second read asks again and succeeds. The count of 3 is the first node's
  // call plus these two.
  corbel::injectFault(Function::GetNodeType, fault(CCI_FAILURE, 1));
  EXPECT_EQ(failing.getNodeType(), UnknownNode);
  EXPECT_EQ(logged("ERROR NodeContext::loadNodeType"), 0);
  EXPECT_EQ(failing.getNodeType(), WSReplyNode);
  EXPECT_EQ(calls(Function::GetNodeType), 3u);
}

TEST_F(Context, AttributesRetryWithTheReportedSizePlusOne) {
  BrokerNode* broker = corbel::createNode("F", "n", "ComOrvikZKOutputNode");
  corbel::setAttribute(broker, "queueName", "OUT.Q");
  corbel::setAttribute(broker, "longValue", std::string(400, 'v'));
  NodeContext node(broker);
  corbel::recordSizes(true);
  corbel::tooSmallOnce(Function::GetNodeAttribute);
  EXPECT_STREQ(node.getZKQueueName().get(), "OUT.Q");
  EXPECT_EQ(std::string(node.getAttribute("longValue").get()), std::string(400, 'v'));
  // The forced too-small answer makes "queueName" (5 characters) retry with 6. The 400-character
  // value overflows 256 on its own and retries with 401.
  EXPECT_EQ(corbel::sizeArguments(Function::GetNodeAttribute),
            (std::vector<std::vector<int32_t>>{{256}, {6}, {256}, {401}}));
  EXPECT_EQ(logged("DEBUG NodeContext::getAttribute: Value for queueName is OUT.Q"), 1);
  // The queue name was kept after its first read, so the count stays at 4.
  node.getZKQueueName();
  EXPECT_EQ(calls(Function::GetNodeAttribute), 4u);  // kept once read

  EXPECT_FALSE(node.getAttribute("missing"));
  // A missing attribute yields an empty result and one ERROR line carrying the broker's return
  // code.
  EXPECT_EQ(logged("ERROR NodeContext::getAttribute: Failed to get attribute missing [rc=5]"), 1);
  corbel::injectFault(Function::GetNodeAttribute, fault(CCI_BUFFER_TOO_SMALL, 1, true, -2));
  // getAttribute asks the broker again even for queueName, which getZKQueueName keeps. Under this
  // fault it fails and logs rc=22 rather than retrying to success.
  EXPECT_FALSE(node.getAttribute("queueName"));
  EXPECT_EQ(logged("Failed to get attribute queueName [rc=22]"), 1);
  // A name is converted once per thread; a name this thread has not used yet meets
  // the failing conversion.
  corbel::injectFault(Function::MbsToUcs, fault(CCI_FAILURE, 1));
  EXPECT_FALSE(node.getAttribute("notAskedBefore"));
  EXPECT_EQ(logged("ERROR NodeContext::getAttribute: Failed to convert 'notAskedBefore' to UCS-2"), 1);
}

// The mode is matched exactly, so "Fixed" with a capital letter stays ZKDestModeNone. An
// unresolved mode is not kept, so each request reads the attribute again.
TEST_F(Context, DestinationModeIsExactAndAskedAgainUntilKnown) {
  BrokerNode* broker = corbel::createNode("F", "n", "ComOrvikZKOutputNode");
  corbel::setAttribute(broker, "destinationMode", "Fixed");
  NodeContext node(broker);
  EXPECT_EQ(node.getZKOutputDestMode(), ZKDestModeNone);
  EXPECT_EQ(node.getZKOutputDestMode(), ZKDestModeNone);
  EXPECT_EQ(calls(Function::GetNodeAttribute), 2u);
  for (const auto& [value, mode] : {std::pair<const char*, ZKOutputDestMode>{"fixed", ZKDestModeFixed},
                                    {"reply", ZKDestModeReply},
                                    {"list", ZKDestModeList}}) {
    corbel::setAttribute(broker, "destinationMode", value);
    NodeContext fresh(broker);
    EXPECT_EQ(fresh.getZKOutputDestMode(), mode) << value;
    corbel::resetCallCounts();
    EXPECT_EQ(fresh.getZKOutputDestMode(), mode);
    // Once a mode has resolved it is kept, so the counts just reset show no further attribute
    // reads.
    EXPECT_EQ(calls(Function::GetNodeAttribute), 0u);
  }
}

// A single GetBrokerInfo call fills all three names when each fits its 256-unit buffer.
TEST_F(Context, BrokerInfoAsksTwiceOnlyWhenANameWasCutShort) {
  corbel::setBrokerNames(u"BRK1", u"EG1", u"QM1");
  corbel::recordSizes(true);
  {
    BrokerInfo info;
    EXPECT_STREQ(info.getBrokerName().get(), "BRK1");
    EXPECT_STREQ(info.getExecutionGroupName().get(), "EG1");
    EXPECT_STREQ(info.getQueueManagerName().get(), "QM1");
    EXPECT_EQ(calls(Function::GetBrokerInfo), 1u);
  }
  corbel::resetCallCounts();
  const std::u16string longName(300, u'B');
  corbel::setBrokerNames(longName, u"EG1", u"QM1");
  BrokerInfo info;
  EXPECT_EQ(std::string(info.getBrokerName().get()), std::string(300, 'B'));
  EXPECT_STREQ(info.getQueueManagerName().get(), "QM1");
  EXPECT_EQ(corbel::sizeArguments(Function::GetBrokerInfo),
            (std::vector<std::vector<int32_t>>{{256, 256, 256}, {301, 256, 256}}));

  corbel::failAlways(Function::GetBrokerInfo, 7);
  BrokerInfo failed;
  // When the broker call fails with code 7, every name comes back null rather than empty.
  EXPECT_FALSE(failed.getBrokerName());
  EXPECT_FALSE(failed.getExecutionGroupName());
  EXPECT_FALSE(failed.getQueueManagerName());
}

TEST_F(Context, MessageFlowNameOfANode) {
  BrokerNode* node = corbel::createNode("Orders.Flow", "In", "ComOrvikZKInputNode");
  EXPECT_STREQ(BrokerInfo::getMessageFlowName(node).get(), "Orders.Flow");
  BrokerNode* longFlow = corbel::createNode(std::string(400, 'f'), "In", "x");
  EXPECT_EQ(std::string(BrokerInfo::getMessageFlowName(longFlow).get()), std::string(400, 'f'));
  // The short flow name costs one call and the 400-character one costs two, which makes 3.
  EXPECT_EQ(calls(Function::NodeGetBrokerInfo), 3u);
  EXPECT_FALSE(BrokerInfo::getMessageFlowName(nullptr));
  corbel::failAlways(Function::NodeGetBrokerInfo, 3);
  EXPECT_FALSE(BrokerInfo::getMessageFlowName(node));
}

TEST_F(Context, DescriptorWithoutZkmd) {
  corbel::MessageFields fields;
  fields.hasZkmd = false;
  BrokerMessage* message = corbel::buildMessage(fields, nullptr);
  ZKContext context(message);
  // A message without a ZKMD element logs one ERROR at construction.
  EXPECT_EQ(logged("ERROR ZKContext::ZKContext: Failed to get message ZKMD element"), 1);
  EXPECT_FALSE(context.getPutDate());
  EXPECT_FALSE(context.getPutDate());
  // Later reads of a ZKMD field then warn on each call.
  EXPECT_EQ(logged("WARN ZKContext::getPutDate: ZKMD not loaded"), 2);
  EXPECT_FALSE(context.getMessageId());
  EXPECT_FALSE(context.getCorrelationId());
  // The ID getters return null without logging anything.
  EXPECT_EQ(logged("getMessageId"), 0);
  EXPECT_EQ(logged("getCorrelationId"), 0);

  ZKContext none(nullptr);
  EXPECT_EQ(logged("ERROR ZKContext::ZKContext: Message is null"), 1);
  EXPECT_FALSE(none.getReplyToQ());
  // Every root-element lookup fails from here, so the next construction logs the root failure
  // instead.
  corbel::failAlways(Function::RootElement, 2);
  ZKContext rootless(message);
  EXPECT_EQ(logged("ERROR ZKContext::ZKContext: Failed to get message root element"), 1);
}

TEST_F(Context, DescriptorFieldsAreReadOnceAndLogged) {
  corbel::MessageFields fields;
  fields.hasMsgId = fields.hasPutDate = fields.hasPutTime = fields.hasReplyToQ = true;
  fields.msgId = {0x41, 0x80};
  fields.putDate = {2026, 3, 4};
  fields.putTime = {5, 6, 7.5f};
  fields.replyToQ = "REPLY.Q";
  BrokerMessage* message = corbel::buildMessage(fields, nullptr);
  ZKContext context(message);
  // Hour 5, minute 6 and 7.5 seconds become "05060750", with the seconds written as two digits
  // followed by two digits of hundredths.
  EXPECT_STREQ(context.getPutTime().get(), "05060750");
  EXPECT_STREQ(context.getPutTime().get(), "05060750");
  // Reading the time twice still makes one broker call, because the value is kept after the first
  // read.
  EXPECT_EQ(calls(Function::ElementGmtTimeValue), 1u);
  EXPECT_STREQ(context.getPutDate().get(), "20260304");
  EXPECT_STREQ(context.getReplyToQ().get(), "REPLY.Q");
  ASSERT_TRUE(context.getMessageId());
  EXPECT_EQ(context.getMessageId()->getSize(), 2);
  EXPECT_EQ(logged("DEBUG ZKContext::getPutTime: PutTime=05060750"), 1);
  EXPECT_EQ(logged("DEBUG ZKContext::getPutDate: PutDate=20260304"), 1);
  EXPECT_EQ(logged("DEBUG ZKContext::getReplyToQ: ReplyToQ=REPLY.Q"), 1);
  // The byte 0x80 is logged as "ffffff80" because it is printed sign-extended as a signed char.
  // "(2)" is the array size.
  EXPECT_EQ(logged("DEBUG ByteArray::log: Name = MsgId, Value = 41 ffffff80 (2)"), 1);

  EXPECT_FALSE(context.getCorrelationId());
  EXPECT_FALSE(context.getCorrelationId());
  // An absent field is not remembered, so each request warns again.
  EXPECT_EQ(logged("WARN ZKContext::getCorrelationId: CorrelId not found in ZKMD"), 2);
  EXPECT_FALSE(context.getReplyToQMgr());
  EXPECT_EQ(logged("WARN ZKContext::getReplyToQMgr: ReplyToQMgr not found in ZKMD"), 1);

  // An element of another kind cannot be decoded.
  corbel::MessageFields odd;
  BrokerMessage* other = corbel::buildMessage(odd, nullptr);
  BrokerElement* zkmd = nullptr;
  int rc = 0;
  // The ZKMD folder of the second message is found, and fields of the wrong element kind are added
  // under it. PutDate becomes character data and MsgId becomes a date.
  zkmd = cniSearchFirstChild(&rc, corbel::rootOf(other), CCI_MATCH_NAME, 0, u"ZKMD");
  corbel::addCharacter(zkmd, "PutDate", "yesterday");
  corbel::addDate(zkmd, "MsgId", 2026, 1, 1);
  ZKContext oddContext(other);
  EXPECT_FALSE(oddContext.getPutDate());
  EXPECT_FALSE(oddContext.getMessageId());
  EXPECT_EQ(logged("WARN ZKContext::getPutDate: Failed to decode PutDate element"), 1);
  EXPECT_EQ(logged("WARN ZKContext::getMessageId: Failed to decode the MsgId element"), 1);
}

// The fixture builds LocalEnvironment, then Destination, then ZK. destinationData adds one
// DestinationData folder, with each name present only when it is given non-null.
class Destinations : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    environment_ = corbel::createLocalEnvironment();
    BrokerElement* destination = corbel::addFolder(corbel::rootOf(environment_), "Destination");
    zk_ = corbel::addFolder(destination, "ZK");
  }
  BrokerElement* destinationData(const char* queue, const char* manager) {
    BrokerElement* data = corbel::addFolder(zk_, "DestinationData");
    if (queue != nullptr) corbel::addCharacter(data, "queueName", queue);
    if (manager != nullptr) corbel::addCharacter(data, "queueManagerName", manager);
    return data;
  }
  // Null is shown as "(null)", so a missing name stays distinguishable from an empty one.
  static std::string text(const SharedString& s) { return s ? s.get() : "(null)"; }
  static std::string text(const char* s) { return s != nullptr ? s : "(null)"; }
  // What forEachZKDestination() visits, each as "queue/manager", and the count it
  // returned as the last entry.
  std::vector<std::string> visited() {
    LocalEnvironment environment(environment_);
    std::vector<std::string> names;
    const size_t count = environment.forEachZKDestination([&names](const LocalEnvironment::DestinationNames& n) {
      names.push_back(text(n.queueName) + "/" + text(n.queueManagerName));
    });
    names.push_back(std::to_string(count));
    return names;
  }

  BrokerMessage* environment_ = nullptr;
  BrokerElement* zk_ = nullptr;
};

// The Defaults folder sits after the first destination yet still fills that destination's manager.
// The "Other" folder and the "Noise" field are skipped, leaving three destinations in document
// order.
TEST_F(Destinations, InDocumentOrderWithDefaultsFillingGaps) {
  destinationData("Q1", nullptr);
  corbel::addFolder(zk_, "Other");
  BrokerElement* defaults = corbel::addFolder(zk_, "Defaults");
  corbel::addCharacter(defaults, "queueName", "DQ");
  corbel::addCharacter(defaults, "queueManagerName", "DQM");
  destinationData(nullptr, "QM2");
  corbel::addCharacter(zk_, "Noise", "x");
  destinationData("Q3", "QM3");
  LocalEnvironment environment(environment_);
  ZKDestinationList list = environment.getZKDestinations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  const char* expected[3][2] = {{"Q1", "DQM"}, {"DQ", "QM2"}, {"Q3", "QM3"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text((*list)[i]->getQueueName()), expected[i][0]);
    EXPECT_EQ(text((*list)[i]->getQueueManagerName()), expected[i][1]);
  }
  EXPECT_EQ((std::vector<std::string>{"Q1/DQM", "DQ/QM2", "Q3/QM3", "3"}), visited());
}

// Without a Defaults folder, a destination that lacks both names keeps them null. It is still
// listed and visited.
TEST_F(Destinations, WithoutDefaultsMissingNamesStayNull) {
  destinationData(nullptr, nullptr);
  LocalEnvironment environment(environment_);
  EXPECT_FALSE(environment.getZKDefaultDestination());
  ZKDestinationList list = environment.getZKDestinations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0]->getQueueName());
  EXPECT_FALSE((*list)[0]->getQueueManagerName());
  EXPECT_EQ((std::vector<std::string>{"(null)/(null)", "1"}), visited());
}

TEST_F(Destinations, DefaultsAloneGiveNoList) {
  BrokerElement* defaults = corbel::addFolder(zk_, "Defaults");
  corbel::addCharacter(defaults, "queueName", "DQ");
  LocalEnvironment environment(environment_);
  // Defaults alone give a null list rather than an empty one. The default destination holds only
  // the queue name it was given.
  EXPECT_FALSE(environment.getZKDestinations());
  ZKDestinationPtr fallback = environment.getZKDefaultDestination();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(text(fallback->getQueueName()), "DQ");
  EXPECT_FALSE(fallback->getQueueManagerName());

  // The callback is never called, and the returned count is 0.
  EXPECT_EQ(std::vector<std::string>{"0"}, visited());

  LocalEnvironment empty(corbel::createLocalEnvironment());
  EXPECT_FALSE(empty.getZKDestinations());
  EXPECT_FALSE(empty.getZKDefaultDestination());
  LocalEnvironment none(nullptr);
  EXPECT_FALSE(none.getZKDestinations());
  // A null environment returns 0 without invoking the callback, which would fail the test if it
  // ran.
  EXPECT_EQ(0u, none.forEachZKDestination([](const LocalEnvironment::DestinationNames&) {
    ADD_FAILURE() << "a destination without a local environment";
  }));
}

}  // namespace
}  // namespace brokertest
