// The user exit end to end: lifecycle, flow context and the four callbacks, with
// libflowtap.so loaded as the broker loads it and a recording tracking library.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "exit_fixture.h"

// Declared for `posix_spawn` in `spawn()`, so the spawned server gets this process's environment.
extern char** environ;

namespace exittest {
namespace {

// Queue input, a request node, and outputs of every destination mode.
const char* kQueueFlows = R"({
  "flows": [{
    "name": "Orders",
    "nodes": [
      {"name": "In", "type": "ComOrvikZKInputNode", "attributes": {"queueName": "IN.Q"}},
      {"name": "Req", "type": "ComOrvikSOAPRequestNode",
       "reply": {"zkmd": false, "soapHeader": {"sfid": "S1", "soCode": "PRICING", "hopCount": 1}}},
      {"name": "List", "type": "ComOrvikZKOutputNode",
       "attributes": {"destinationMode": "list", "queueName": "DEF.Q"}},
      {"name": "Fixed", "type": "ComOrvikZKOutputNode",
       "attributes": {"destinationMode": "fixed", "queueName": "FIXED.Q"}},
      {"name": "Get", "type": "ComOrvikZKGetNode", "attributes": {"queueName": "GET.Q"}}
    ],
    "connections": [["In", "Req"], ["Req", "List"], ["In", "List"], ["In", "Fixed"], ["In", "Get"]],
    "message": {
      "zkmd": {"msgId": "M-1", "putDate": "2026-12-12", "putTime": "09:30:00.25"},
      "destinations": [{"queueName": "Q1", "queueManagerName": "QM2"}, {"queueName": "Q2"},
                       {"queueManagerName": "QM3"}]
    }
  }]
})";
// Node indices follow the order of the "nodes" array in kQueueFlows, and `flow_->node()` takes
// them; for example kGet = 4 is the node "Get".
enum { kIn, kReq, kList, kFixed, kGet };
// Connection indices follow the order of the "connections" array; for example kInFixed = 3 is
// ["In", "Fixed"], and kReqList = 1 is ["Req", "List"].
enum { kInReq, kReqList, kInList, kInFixed, kInGet };

// "FlowID=" and 36 characters: lowercase hexadecimal in groups 8-4-4-4-12.
bool isFlowIdLink(const std::string& link) {
  // The length must be 43: seven for the prefix and 36 for the id. Uppercase hex digits and a
  // missing prefix both fail here or in the loop below.
  if (link.size() != 7 + 36 || link.compare(0, 7, "FlowID=") != 0) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = link[7 + i];
    // Dashes sit at id positions 8, 13, 18 and 23. These are the group boundaries of 8-4-4-4-12,
    // counting the dashes already passed.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// prepare must run before input, propagate, complete or transaction, because those dereference
// flow_ and message_ without a check.
class ExitTest : public ExitFixture {
 protected:
  // One message of the queue flows, for calls made one by one.
  void prepare(const char* json = kQueueFlows) {
    // Each call builds a fresh model and message and drops the previous ones, so earlier raw
    // pointers such as flow_ are replaced together.
    model_ = model(json);
    flow_ = model_->flows()[0].get();
    message_ = brokersim::buildMessage(flow_->spec().message, 0, 0);
  }
  void input(size_t node = kIn) {
    // With the default node, the queue flows report on "In". For single-node flows, index 0 is the
    // same input node.
    exits_.input(message_->message, message_->localEnvironment, flow_->node(node));
  }
  void propagate(size_t connection, BrokerMessage* message = nullptr) {
    // A caller may pass a reply message in place of the built one, while the built message's local
    // environment is still used.
    exits_.propagated(message != nullptr ? message : message_->message,
                      message_->localEnvironment, flow_->connection(connection));
  }
  void complete(size_t connection, BrokerMessage* message = nullptr) {
    exits_.completed(message != nullptr ? message : message_->message, message_->localEnvironment,
                     flow_->connection(connection));
  }
  // The transaction always names node kIn (index 0), which is the input node in every flow these
  // tests build.
  void transaction() { exits_.transaction(flow_->node(kIn)); }

  std::unique_ptr<brokersim::Model> model_;
  const brokersim::Flow* flow_ = nullptr;
  std::unique_ptr<brokersim::BuiltMessage> message_;
};

// ---- Lifecycle ------------------------------------------------------------------------

TEST_F(ExitTest, TwoInitialisationsNeedTwoTerminationsAndAThirdDoesNothing) {
  start();
  // A second initialise must not run start-up again: still one "Logger started" line and one
  // registered exit.
  library_.initialize();
  EXPECT_EQ(1u, logLines({"INFO", "Logger started"}));
  EXPECT_EQ(1u, corbel::userExits().size());

  // After one of two terminations the exit still answers, so input and transaction give types 5
  // and 4.
  library_.terminate();
  prepare();
  input();
  transaction();
  EXPECT_EQ((std::vector<int>{5, 4}), typesOf(events())) << "still running after one terminate";
  EXPECT_EQ(0u, logLines({"Logger ended"}));

  // The second terminate balances the second initialise, and only then does the logger end.
  library_.terminate();
  EXPECT_EQ(1u, logLines({"INFO", "Logger ended"}));
  const std::string after = log();
  // A terminate beyond the count of initialisations must leave the log unchanged byte for byte.
  library_.terminate();
  EXPECT_EQ(after, log());
}

TEST_F(ExitTest, StartingAgainRunsCreateInFullAndTheBrokerAnswersDuplicate) {
  start();
  // Here the count reaches zero before initialising again, so create runs in full and logs a
  // second "Logger started". The broker answers the second registration as a duplicate, yet
  // callbacks keep working.
  library_.terminate();
  library_.initialize();
  EXPECT_EQ(2u, logLines({"INFO", "Logger started"}));
  EXPECT_EQ(1u, logLines({"INFO", "UserExit::registerCallbacks: QAVO user exit registered"}));
  EXPECT_EQ(1u, logLines({"WARN", "UserExit::registerCallbacks: Duplicate QAVO user exit registration"}));
  prepare();
  input();
  EXPECT_EQ((std::vector<int>{5}), typesOf(events()));
}

// Sink::onShutdown is a plain function pointer and cannot hold a capturing lambda, so this global
// std::function carries the test's lambda and callDuringShutdown forwards to it.
std::function<void()> duringShutdown;
void callDuringShutdown() {
  if (duringShutdown) duringShutdown();
}

TEST_F(ExitTest, ACallbackDuringDestroyIsWarnedOnceAndSendsNothing) {
  start();
  prepare();
  input();
  transaction();
  const size_t before = events().size();
  bool called = false;
  // The lambda runs inside WOKA_shutdown during terminate. It calls the input callback at the
  // moment the plug-in is being destroyed.
  duringShutdown = [&] {
    called = true;
    input();
  };
  sink_->onShutdown = &callDuringShutdown;  // the writer closes its connection in destroy
  library_.terminate();
  // Cleared so that no later shutdown calls a lambda that refers to this test's locals after they
  // are gone.
  duringShutdown = nullptr;
  EXPECT_TRUE(called);
  EXPECT_EQ(1u, logLines({"WARN", "UserExit::inputMessageCallbackWrapper: FlowTap is shutting down"}));
  // An unchanged count proves that the input made during destroy queued nothing that was sent
  // afterwards.
  EXPECT_EQ(before, events().size());
}

TEST_F(ExitTest, CallbacksAfterShutdownReturnWithoutEventsOrLogLines) {
  start();
  library_.terminate();
  // Snapshot of the log after shutdown. All four callbacks that follow must leave it byte for byte
  // as it is.
  const std::string ended = log();
  prepare();
  input();
  propagate(kInFixed);
  complete(kInFixed);
  transaction();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ended, log());
}

TEST_F(ExitTest, UnknownBrokerNameIsWarnedAndStartUpGoesOn) {
  // Only the broker name is empty; the execution group and queue manager names are set. So exactly
  // one warning is expected, and start-up goes on far enough for input to send one event.
  corbel::setBrokerNames(u"", u"main", u"QM1");
  start();
  EXPECT_EQ(1u, logLines({"WARN", "Broker name unknown"}));
  EXPECT_EQ(0u, logLines({"Execution group name unknown"}));
  prepare();
  input();
  EXPECT_EQ(1u, events().size());
}

TEST_F(ExitTest, WriterModeDecidesWhichThreadDelivers) {
  for (int mt : {0, 1}) {
    SCOPED_TRACE(mt);
    // The sink is shared across both rounds, so it is cleared before each round to count only that
    // round's two events.
    sink_->reset();
    writeConfig("eventwriter.mt=" + std::to_string(mt) + "\n");
    start();
    prepare();
    input();
    transaction();
    // Events are read only after terminate. With mt=1 they may still be queued until the writer's
    // thread stops.
    library_.terminate();  // the writer's thread sends what is queued when it stops
    std::vector<fakesink::Event> sent = events();
    ASSERT_EQ(2u, sent.size());
    // The same cast the sink applies in WOKA_track, so the thread values compare. With mt=0 every
    // event comes from the test thread; with mt=1 none does.
    const auto self = static_cast<unsigned long>(pthread_self());
    for (const auto& e : sent) EXPECT_EQ(mt == 0, e.thread == self);
  }
}

TEST(ExitLibraryTest, ExportsOnlyItsTwoEntryPoints) {
  // `nm -D --defined-only` lists the dynamic symbols the library defines; awk keeps the name
  // column and sort fixes the order. Any extra exported symbol makes the output differ.
  auto result = trelmon::testing::run_command("nm -D --defined-only '" + build_dir() +
                                              "/lib/libflowtap.so' | awk '{print $3}' | sort");
  ASSERT_EQ(0, result.code);
  EXPECT_EQ("bipInitializeUserExits\nbipTerminateUserExits\n", result.out);
}

// ---- Input messages ---------------------------------------------------------------------

TEST_F(ExitTest, QueueInputCarriesTheCommonBodyAndTheStitchListInOrder) {
  start();
  prepare();  // the message has no correlation id
  input();
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ(1u, sent.size());
  const fakesink::Event& e = sent[0];
  EXPECT_EQ(5, e.type);
  // The whole vector is compared, so both the set of names and their order are checked.
  EXPECT_EQ((std::vector<std::string>{"ProcessID", "ThreadID", "QueueManagerName", "QueueName",
                                      "MessageID", "PutDate", "PutTime"}),
            namesOf(e.stitchIds));
  // The plug-in runs in this process, so ProcessID is the test's own pid.
  EXPECT_EQ(std::to_string(getpid()), valueOf(e.stitchIds, "ProcessID"));
  EXPECT_EQ("QM1", valueOf(e.stitchIds, "QueueManagerName"));
  EXPECT_EQ("IN.Q", valueOf(e.stitchIds, "QueueName"));
  EXPECT_EQ("M-1", valueOf(e.stitchIds, "MessageID"));
  // PutDate keeps only its digits: the dashes of the message's putDate are dropped.
  EXPECT_EQ("20261212", valueOf(e.stitchIds, "PutDate"));
  // PutTime drops the colons and the dot: "09:30:00.25" becomes "09300025".
  EXPECT_EQ("09300025", valueOf(e.stitchIds, "PutTime"));
  EXPECT_EQ((fakesink::Pairs{{"UserExitBuild", "1773"}}), e.transactionData);
  EXPECT_EQ((std::vector<std::string>{"ComponentName", "TransactionName", "ApplicationName",
                                      "ServerName"}),
            namesOf(e.verticalContext));
  EXPECT_EQ("Sarnet Message Broker", valueOf(e.verticalContext, "ComponentName"));
  EXPECT_EQ("Orders", valueOf(e.verticalContext, "TransactionName"));
  EXPECT_EQ("main", valueOf(e.verticalContext, "ApplicationName"));
  // Only the shape is checked, because the FlowID depends on the time, the thread and a counter.
  EXPECT_TRUE(isFlowIdLink(e.verticalLink)) << e.verticalLink;
  // The queue flows' message has no soapHeader, so no horizontal link is set at all; a null link
  // is told apart from an empty one.
  EXPECT_FALSE(e.hasHorizontalLink);
}

TEST_F(ExitTest, InputNodesOfOtherKindsGetTheirEventType) {
  struct Case {
    const char* type;
    const char* soapHeader;  // JSON, or "" for none
    int eventType;
    const char* link;        // expected horizontal link id, or "" for none
  } cases[] = {
      {"ComOrvikSOAPInputNode", R"(, "soapHeader": {"sfid": "SF9", "soCode": "SO9", "hopCount": -2})",
       5, "SFID=SF9,FromSOCode=SO9,HopCount=-2,Flow=RequestFlow"},
      {"ComOrvikSOAPInputNode", "", 5, ""},
      {"ComOrvikJMSClientInputNode", "", 5, ""},
      {"ComOrvikFileInputNode", R"(, "soapHeader": {"sfid": "SF9", "soCode": "SO9"})", 0, ""},
  };
  // The exit is started once; each case clears the sink and rebuilds the model with a one-node
  // flow of the case's type.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + c.soapHeader);
    sink_->reset();
    // The soapHeader fragment begins with a comma and goes inside the "message" object, after
    // "zkmd".
    prepare(("{\"flows\": [{\"name\": \"F\", \"nodes\": [{\"name\": \"In\", \"type\": \"" +
             std::string(c.type) + "\"}], \"message\": {\"zkmd\": {\"msgId\": \"X\"}" +
             c.soapHeader + "}}]}").c_str());
    input(0);
    // The transaction closes the pass, so the second event must carry the same FlowID link as the
    // first.
    transaction();
    std::vector<fakesink::Event> sent = events();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(c.eventType, sent[0].type);
    EXPECT_EQ(std::string(c.link), sent[0].horizontalLink);
    // The caller type is 6 exactly when a link is expected and 0 otherwise. In the case without a
    // hopCount the link shows HopCount=0, and -2 passes through unchanged.
    EXPECT_EQ(c.link[0] != '\0' ? 6 : 0, sent[0].horizontalCallerType);
    // None of these node types gets stitch ids, not even the file input whose message carries a
    // SOAP header.
    EXPECT_FALSE(sent[0].hasStitchIds);
    EXPECT_EQ("1773", valueOf(sent[0].transactionData, "UserExitBuild"));
    EXPECT_EQ(sent[0].verticalLink, sent[1].verticalLink);
  }
}

TEST_F(ExitTest, SoapLinkIdIsCutToItsBuffer) {
  start();
  // The full link would be 5 + 200 + 12 + 40 + 11 + 17 = 285 characters. Cut to 255, it loses the
  // last 30, so ",Flow=RequestFlow" and part of the hop count are dropped.
  const std::string sfid(200, 's'), soCode(40, 'c');
  prepare(("{\"flows\": [{\"name\": \"F\", \"nodes\": [{\"name\": \"In\", \"type\": "
           "\"ComOrvikSOAPInputNode\"}], \"message\": {\"soapHeader\": {\"sfid\": \"" + sfid +
           "\", \"soCode\": \"" + soCode + "\"}}}]}").c_str());
  input(0);
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(("SFID=" + sfid + ",FromSOCode=" + soCode + ",HopCount=0,Flow=RequestFlow").substr(0, 255),
            sent[0].horizontalLink);
}

// ---- Propagation, completion, transaction ---------------------------------------------

TEST_F(ExitTest, RequestAndReplyReportBothDirectionsWithTheirHopCounts) {
  start();
  prepare();
  // The reply comes from the Req node's "reply" spec: no zkmd, and a SOAP header with hopCount 1.
  std::unique_ptr<brokersim::BuiltMessage> reply =
      brokersim::buildMessage(*flow_->spec().nodes[kReq].reply, 0, 0);
  input();
  propagate(kReqList, reply->message);  // first propagation: the request node is not reported
  // Type 5 comes from the input. The three type-3 events come from List, a list-mode output, one
  // for each of the message's three destinations.
  EXPECT_EQ((std::vector<int>{5, 3, 3, 3}), typesOf(events()));
  sink_->reset();
  propagate(kReqList, reply->message);  // from the second on it is
  std::vector<fakesink::Event> sent = events();
  // From the second propagation on, a type-2 event for the request node comes ahead of the three
  // destinations.
  ASSERT_EQ((std::vector<int>{2, 3, 3, 3}), typesOf(sent));
  // The reply's hopCount of 1 is reported as 2, one more than the header carries.
  EXPECT_EQ("SFID=S1,FromSOCode=PRICING,HopCount=2,Flow=ResponseFlow", sent[0].horizontalLink);

  sink_->reset();
  propagate(kInReq);  // into the request node: out with the hop count unchanged
  complete(kInReq, reply->message);
  complete(kInReq, reply->message);  // the flag is clear now
  sent = events();
  // Type 3 is the propagation into Req, and type 2 is the first completion. The second completion
  // adds nothing.
  ASSERT_EQ((std::vector<int>{3, 2}), typesOf(sent));
  EXPECT_FALSE(sent[0].hasHorizontalLink) << "the request carries no header";
  EXPECT_EQ("SFID=S1,FromSOCode=PRICING,HopCount=2,Flow=ResponseFlow", sent[1].horizontalLink);
}

TEST_F(ExitTest, NodeCompletionWithoutPropagationSendsNothing) {
  start();
  prepare();
  input();
  sink_->reset();
  // Nothing was propagated over this connection in the current pass, so the completion has nothing
  // to report.
  complete(kInGet);
  EXPECT_TRUE(events().empty());
  propagate(kInGet);  // into a get node: nothing on the target side
  complete(kInGet);   // its reply: a type-2 event with the queue stitch list
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ((std::vector<int>{2}), typesOf(sent));
  // The queue name comes from the Get node's attribute, while the MessageID comes from the input
  // message.
  EXPECT_EQ("GET.Q", valueOf(sent[0].stitchIds, "QueueName"));
  EXPECT_EQ("M-1", valueOf(sent[0].stitchIds, "MessageID"));
}

TEST_F(ExitTest, ListModeSendsOneEventPerDestinationEachWithItsOwnZKMBID) {
  start();
  prepare();
  input();
  sink_->reset();
  propagate(kInList);
  std::vector<fakesink::Event> sent = events();
  // One type-3 event for each of the message's three destinations, in the order they are listed.
  ASSERT_EQ((std::vector<int>{3, 3, 3}), typesOf(sent));
  const char* managers[] = {"QM2", "QM1", "QM3"};  // QM1: the broker's, for a destination without one
  const char* queues[] = {"Q1", "Q2", "DEF.Q"};     // DEF.Q: the node's, for one without a queue
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Output stitch lists end with ZKMBID in place of MessageID, PutDate and PutTime.
    EXPECT_EQ((std::vector<std::string>{"ProcessID", "ThreadID", "QueueManagerName", "QueueName",
                                        "ZKMBID"}),
              namesOf(sent[i].stitchIds));
    EXPECT_EQ(managers[i], valueOf(sent[i].stitchIds, "QueueManagerName"));
    EXPECT_EQ(queues[i], valueOf(sent[i].stitchIds, "QueueName"));
    // After reset the sequence counts from 1, so destination i gets the value i + 1 as 8 bytes,
    // lowest byte first, as the expected string lays them out.
    const std::string expected{static_cast<char>(i + 1), 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, valueOf(sent[i].stitchIds, "ZKMBID"));
  }
  // Each ZKMBID is logged with its 8 bytes in decimal, separated by spaces. Only the second
  // destination's line, with value 2, is checked.
  EXPECT_EQ(1u, logLines({"DEBUG", "UserExit::propagatedMessageCallback: ZKMBID=2 0 0 0 0 0 0 0"}));
}

TEST_F(ExitTest, ListModeWithoutDestinationsSendsNothingButCountsAsAPropagation) {
  start();
  prepare(R"({"flows": [{"name": "F", "nodes": [
      {"name": "In", "type": "ComOrvikZKInputNode"},
      {"name": "Out", "type": "ComOrvikZKOutputNode", "attributes": {"destinationMode": "list"}},
      {"name": "Get", "type": "ComOrvikZKGetNode"}],
    "connections": [["In", "Out"], ["In", "Get"]]}]})");
  input();
  sink_->reset();
  // Connection 0 is In → Out in list mode, and the message of this flow has no destinations.
  propagate(0);
  EXPECT_TRUE(events().empty());
  // No propagate(1) came before, so the type-2 event rests on the propagation recorded by
  // propagate(0).
  complete(1);  // a completion right after it reports the get node's reply
  EXPECT_EQ((std::vector<int>{2}), typesOf(events()));
}

TEST_F(ExitTest, ZKMBIDIsLeftOutWhenTheSequenceFailsOrIsMissing) {
  struct Case {
    bool configured;
    uint64_t next;
    bool zero;
    const char* logged;  // level and text
    std::string zkmbid;
  } cases[] = {
      {true, 0x80, false, "DEBUG|ZKMBID=FFFFFF80 0 0 0 0 0 0 0", std::string("\x80\0\0\0\0\0\0\0", 8)},
      {true, 1, true, "DEBUG|ZKMBID=0", "<absent>"},
      {false, 1, false,
       "INFO|ZKMBID is excluded from the outbound event due to missing QAVOCommonShared library.  "
       "Please check your configuration.",
       "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // With c.configured false, the case is the one the plug-in logs as a missing QAVOCommonShared
    // library.
    writeConfig("", c.configured);
    // A fresh plug-in for each case: settings last as long as the loaded library.
    library_.unload();
    ASSERT_TRUE(library_.load(build_dir() + "/lib/libflowtap.so"));
    start();
    prepare();
    input();
    sink_->reset();
    {
      // The sequence fields are set after reset, which would put nextSequence back to 1 and clear
      // sequenceZero. They are set under the sink's mutex, which guards them.
      std::lock_guard<std::mutex> lock(sink_->mutex);
      sink_->nextSequence = c.next;
      sink_->sequenceZero = c.zero;
    }
    propagate(kInFixed);
    std::vector<fakesink::Event> sent = events();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("FIXED.Q", valueOf(sent[0].stitchIds, "QueueName"));
    // With 0x80 as the next value, the ZKMBID is that single byte followed by seven zero bytes.
    // The expected log line shows it as FFFFFF80.
    EXPECT_EQ(c.zkmbid, valueOf(sent[0].stitchIds, "ZKMBID"));
    const std::string logged = c.logged;
    // Each case's logged text is "level|message", split here at the bar.
    const size_t bar = logged.find('|');
    EXPECT_EQ(1u, logLines({logged.substr(0, bar), "UserExit::propagatedMessageCallback: " +
                                                       logged.substr(bar + 1)}));
    library_.terminate();
    // The log file is removed so that the next case's count of exactly one line starts from an
    // empty log.
    std::filesystem::remove(install_ + "/log/broxqavo.log");
  }
}

TEST_F(ExitTest, AMissingSequenceLibraryIsReportedOncePerStart) {
  // Set once for both rounds. The log is not removed between rounds, so lines from round 0 still
  // count in round 1.
  writeConfig("", false);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    prepare();
    input();
    sink_->reset();
    propagate(kInFixed);
    propagate(kInFixed);
    std::vector<fakesink::Event> sent = events();
    ASSERT_EQ(2u, sent.size());
    for (const fakesink::Event& e : sent) EXPECT_EQ("<absent>", valueOf(e.stitchIds, "ZKMBID"));
    // Two propagations per round but one line per start: the count is 1 after round 0 and 2 after
    // round 1.
    EXPECT_EQ(static_cast<size_t>(round + 1),
              logLines({"INFO", "UserExit::propagatedMessageCallback: ZKMBID is excluded"}));
    library_.terminate();
  }
}

TEST_F(ExitTest, ReplyModeTakesTheReplyToQueue) {
  start();
  prepare(R"({"flows": [{"name": "F", "nodes": [
      {"name": "In", "type": "ComOrvikZKInputNode"},
      {"name": "Out", "type": "ComOrvikZKOutputNode", "attributes": {"destinationMode": "reply"}},
      {"name": "Other", "type": "ComOrvikZKOutputNode", "attributes": {"destinationMode": "bulk"}}],
    "connections": [["In", "Out"], ["In", "Other"]],
    "message": {"zkmd": {"replyToQ": "ANSWER.Q"}}}]})");
  input();
  sink_->reset();
  // Connection 0 goes into the reply-mode output, which takes the message's replyToQ as its queue.
  propagate(0);
  propagate(1);  // an unknown mode sends nothing
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("ANSWER.Q", valueOf(sent[0].stitchIds, "QueueName"));
}

TEST_F(ExitTest, ASecondTransactionEventDoesNothingAndEndsTheFlowContext) {
  start();
  prepare();
  input();
  transaction();
  // The second transaction sends no event; afterwards propagation and completion send nothing
  // until the next input.
  transaction();
  propagate(kInFixed);  // the pass is over: nothing until the next input
  complete(kInFixed);
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ((std::vector<int>{5, 4}), typesOf(sent));
  EXPECT_EQ(sent[0].verticalLink, sent[1].verticalLink);
  // The FlowID and the flow name are each removed once for the single pass.
  EXPECT_EQ(1u, logLines({"DEBUG", "UserExit::destroyFlowIdentifier: FlowID=", "removed"}));
  EXPECT_EQ(1u, logLines({"DEBUG", "UserExit::destroyFlowName: FlowName=Orders removed"}));
}

// Events of one thread share their vertical context and FlowID link while the flow
// stays the same: a new message, another flow or a new start must never see the
// parts of the one before.
TEST_F(ExitTest, SharedEventPartsFollowTheFlowMessageAndStart) {
  const char* kTwoFlows = R"({"flows": [
    {"name": "Alpha", "nodes": [{"name": "In", "type": "ComOrvikFileInputNode"}],
     "message": {"zkmd": {"msgId": "A"}}},
    {"name": "Beta", "nodes": [{"name": "In", "type": "ComOrvikFileInputNode"}],
     "message": {"zkmd": {"msgId": "B"}}}]})";
  std::unique_ptr<brokersim::Model> flows = model(kTwoFlows);
  // Each flow gets its own message, then input and transaction, which makes two events per flow.
  auto runBoth = [&] {
    for (const auto& flow : flows->flows()) {
      std::unique_ptr<brokersim::BuiltMessage> m = brokersim::buildMessage(flow->spec().message, 0, 0);
      exits_.input(m->message, m->localEnvironment, flow->node(0));
      exits_.transaction(flow->node(0));
    }
  };
  start();
  // Two passes, a restart, then one more pass: 3 runs × 2 flows × 2 events = 12 events.
  runBoth();
  runBoth();
  library_.terminate();
  start();
  runBoth();
  std::vector<fakesink::Event> sent = events();
  ASSERT_EQ(12u, sent.size());
  std::set<std::string> links;
  // Each step takes one message's pair of events. The pair index (i / 2) alternates Alpha and
  // Beta; for example i = 6 is pair 3, which is Beta.
  for (size_t i = 0; i < sent.size(); i += 2) {
    SCOPED_TRACE(i);
    const char* flow = (i / 2) % 2 == 0 ? "Alpha" : "Beta";
    for (size_t j = i; j < i + 2; ++j) {
      EXPECT_EQ(flow, valueOf(sent[j].verticalContext, "TransactionName"));
      EXPECT_EQ("1773", valueOf(sent[j].transactionData, "UserExitBuild"));
      EXPECT_TRUE(isFlowIdLink(sent[j].verticalLink)) << sent[j].verticalLink;
    }
    EXPECT_EQ(sent[i].verticalLink, sent[i + 1].verticalLink);  // one message, one FlowID
    links.insert(sent[i].verticalLink);
  }
  // Six messages give six distinct FlowIDs, including across the restart.
  EXPECT_EQ(6u, links.size());  // every message its own
}

// ---- brokersim and the real tracking server ------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  // argv points into the strings of args, which outlive the posix_spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the file out, truncated first. The next action makes
  // standard error a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path. On failure the function answers
  // -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST_F(ExitTest, BrokersimFindsTheExitThroughTheRegistryAndTheServerStoresEveryEvent) {
  library_.unload();  // this test runs the plug-in in brokersim's process
  const std::string lib = build_dir() + "/lib";
  // The fixture's entries are removed first, because create_symlink fails if the path already
  // exists.
  fs::remove(install_ + "/lib/libevsink.so");
  fs::remove(install_ + "/lib/1/libQAVOCommonShared.so");
  fs::create_symlink(lib + "/libevsink.so", install_ + "/lib/libevsink.so");
  fs::create_symlink(lib + "/libQAVOCommonShared.so", install_ + "/lib/1/libQAVOCommonShared.so");
  fs::create_symlink(lib + "/libflowtap.so", install_ + "/lib/libflowtap.so");

  const std::string serverOut = root_.path() + "/ttserver.out";
  const std::string db = root_.path() + "/events.db";
  // Port 0 lets the system choose a free port; the server prints the one it got.
  pid_t server = spawn({build_dir() + "/bin/ttserver", "--listen", "tcp:127.0.0.1:0", "--db", db},
                       serverOut);
  ASSERT_GT(server, 0);
  const std::string listening = "listening on tcp:127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  size_t at;
  // The whole output is reread until the prefix and a following comma both appear, so the port
  // digits are complete.
  while ((at = (text = trelmon::testing::read_whole_file(serverOut)).find(listening)) ==
             std::string::npos ||
         text.find(',', at) == std::string::npos) {
    // Fails after 30 seconds and shows what the server printed.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string port = text.substr(at + listening.size(),
                                       text.find(',', at) - at - listening.size());
  // mt=1 and the tracking address point the plug-in in brokersim at this server.
  writeConfig("eventwriter.mt=1\nttas.address=tcp:127.0.0.1:" + port + "\n");

  auto run = trelmon::testing::run_command(
      "'" + build_dir() + "/bin/brokersim' --threads 2 --messages 3 '" +
      std::string(TRELMON_SOURCE_DIR) + "/peers/brokersim/examples/orders.json' 2>&1");
  EXPECT_EQ(0, run.code) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("registered user exits: FlowTap")) << run.out;
  // The server is stopped with SIGTERM and reaped. It must exit with status 0 before its database
  // is queried.
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto query = trelmon::testing::run_command("'" + build_dir() + "/bin/ttserver' query --db '" +
                                             db + "' --json");
  ASSERT_EQ(0, query.code);
  // 2 threads x 3 messages through two flows of 5 events each, linked by message id.
  const auto answer = nlohmann::json::parse(query.out);
  size_t stored = 0;
  // Events are counted by summing each stored transaction's "events" array.
  for (const auto& t : answer["transactions"]) stored += t["events"].size();
  EXPECT_EQ(12u, answer["transactions"].size());
  EXPECT_EQ(60u, stored);
  EXPECT_EQ(6u, answer["links"].size());
}

}  // namespace

// The plug-in binds the thread functions it calls: a thread library that lacks one it
// never calls starts the exit as the whole library does; one that lacks a function it
// calls leaves the exit off, and one ERROR line on standard error names the function.
// Each case runs in a process of its own: a binding lasts for the process.
TEST_F(ExitTest, AThreadLibraryNeedsOnlyTheFunctionsThePluginCalls) {
  // The "threadsafe" style runs each death statement in a freshly started test binary, so no
  // binding from the parent process carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* library;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {"libpartial_threads_uncalled.so", "^registered=1\n$"},
      {"libpartial_threads_called.so",
       "^flowtap: ERROR UserExit::create: the thread library lacks pthread_cond_wait; tracking stays off\n"
       "registered=0\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // The old link is removed, then libmtcompat.so is pointed at the case's thread library.
    fs::remove(install_ + "/lib/libmtcompat.so");
    fs::create_symlink(build_dir() + "/lib/" + c.library, install_ + "/lib/libmtcompat.so");
    // std::_Exit ends the child without running static destructors or atexit handlers. The
    // anchored pattern must match the child's whole standard error.
    EXPECT_EXIT(
        {
          library_.initialize();
          std::fprintf(stderr, "registered=%zu\n", brokersim::Exits::registered().size());
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), c.stderrPattern);
  }
}

}  // namespace exittest
