// Every broker read that fills a buffer meets the same broker faults and answers
// cleanly: the value after one retry, or null, never a read or write outside a buffer.
#include <climits>
#include <functional>
#include <optional>

#include "broker/BrokerInfo.h"
#include "broker/CciString.h"
#include "broker/CciXml.h"
#include "broker/NodeContext.h"
#include "broker/VH3SoapHeader.h"
#include "broker_fixture.h"

namespace brokertest {
namespace {

using Text = std::optional<std::string>;  // nullopt: the caller answered null

Text text(const SharedString& s) { return s ? Text(s.get()) : std::nullopt; }

// How a caller reads the broker's result on success.
enum class Kind {
  Terminated,  // a size required; a text terminated within the buffer
  Length,      // the length delivered
  Record,      // sizes in the slots of an information record; the result is not used
};

struct Caller {
  const char* name;
  Function function;
  Kind kind;
  std::function<Text()> read;
  std::string value;  // what a healthy broker gives
};

enum class Expect { Value, Null, Empty };

struct Row {
  const char* what;
  corbel::Fault fault;
  uint64_t calls;  // for Terminated and Length callers
  Expect terminated, length, record;
};

class BrokerFaults : public BrokerTest {};

TEST_F(BrokerFaults, EveryBufferReadMeetsTheSameFaultsCleanly) {
  BrokerElement* body = nullptr;
  corbel::MessageFields fields;
  BrokerMessage* message = corbel::buildMessage(fields, &body);
  corbel::addRawXml(body, "<a>hello</a>");
  BrokerMessage* values = corbel::createMessage();
  BrokerElement* value = corbel::addCharacter(corbel::rootOf(values), "name", "v\xC3\xA9");
  BrokerElement* bytes = corbel::addBytes(corbel::rootOf(values), "bytes", {'x', 'y', 'z'});
  BrokerNode* node = corbel::createNode("Orders.Flow", "n", "ComOrvikZKGetNode");
  corbel::setAttribute(node, "queueName", "Q.IN");
  corbel::setBrokerNames(u"BRK", u"EG", u"QM");

  const std::vector<Caller> callers = {
      {"CciString::toUcs", Function::MbsToUcs, Kind::Terminated,
       [] {
         SharedUcsString s = CciString::toUcs("abc");
         return s ? Text(corbel::u8(s.get())) : std::nullopt;
       },
       "abc"},
      {"CciString::toMbs", Function::UcsToMbs, Kind::Terminated,
       [] { return text(CciString::toMbs(u"abc")); }, "abc"},
      {"CciXml::getCharacterValue", Function::ElementCharacterValue, Kind::Terminated,
       [value] { return text(CciXml::getCharacterValue(value)); }, "v\xC3\xA9"},
      {"CciXml::getName", Function::ElementName, Kind::Terminated,
       [value] { return text(CciXml::getName(value)); }, "name"},
      {"CciXml::getByteArray", Function::ElementByteArrayValue, Kind::Length,
       [bytes] {
         boost::shared_ptr<ByteArray> b = CciXml::getByteArray(bytes);
         return b ? Text(std::string(b->getValue(), static_cast<size_t>(b->getSize())))
                  : std::nullopt;
       },
       "xyz"},
      {"NodeContext::loadNodeType", Function::GetNodeType, Kind::Terminated,
       [node] {
         NodeContext context(node);
         NodeType type = context.getNodeType();
         return type == UnknownNode ? std::nullopt : Text(std::to_string(type));
       },
       std::to_string(ZKGetNode)},
      {"NodeContext::getAttribute", Function::GetNodeAttribute, Kind::Terminated,
       [node] { return text(NodeContext(node).getAttribute("queueName")); }, "Q.IN"},
      {"VH3SoapHeader::loadBitstream", Function::ElementAsBitstream, Kind::Length,
       [message] {
         VH3SoapHeader header(message);
         int size = header.getBitstreamSize();
         return size > 0 ? Text(std::to_string(size)) : std::nullopt;
       },
       std::to_string(corbel::serialize(body).size())},
      {"BrokerInfo", Function::GetBrokerInfo, Kind::Record,
       [] { return text(BrokerInfo().getQueueManagerName()); }, "QM"},
      {"BrokerInfo::getMessageFlowName", Function::NodeGetBrokerInfo, Kind::Record,
       [node] { return text(BrokerInfo::getMessageFlowName(node)); }, "Orders.Flow"},
  };

  // Terminated callers find nothing written by an injected success: an empty text.
  // The node type "" is no known type, which reads as null here.
  const std::vector<Row> rows = {
      {"22 once", fault(CCI_BUFFER_TOO_SMALL, 1), 2, Expect::Value, Expect::Value, Expect::Value},
      {"22 twice", fault(CCI_BUFFER_TOO_SMALL, 2), 2, Expect::Null, Expect::Null, Expect::Null},
      {"absurd size", fault(CCI_BUFFER_TOO_SMALL, 1, true, INT_MAX), 1, Expect::Null, Expect::Null,
       Expect::Value},
      {"negative size", fault(CCI_BUFFER_TOO_SMALL, 1, true, -4), 1, Expect::Null, Expect::Null,
       Expect::Value},
      {"success, size beyond the buffer", fault(CCI_SUCCESS, 1, true, 1 << 20), 1, Expect::Empty,
       Expect::Null, Expect::Empty},
  };

  for (const Caller& caller : callers) {
    corbel::clearFaults();
    ASSERT_EQ(Text(caller.value), caller.read()) << caller.name << " with a healthy broker";
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(caller.name) + ", " + row.what);
      corbel::clearFaults();
      corbel::resetCallCounts();
      corbel::injectFault(caller.function, row.fault);
      const Text got = caller.read();
      const Expect expect = caller.kind == Kind::Terminated ? row.terminated
                            : caller.kind == Kind::Length   ? row.length
                                                            : row.record;
      if (expect == Expect::Value) {
        EXPECT_EQ(Text(caller.value), got);
      } else if (expect == Expect::Null || caller.function == Function::GetNodeType) {
        EXPECT_EQ(std::nullopt, got);
      } else {
        EXPECT_EQ(Text(""), got);
      }
      if (caller.kind != Kind::Record) {
        EXPECT_EQ(row.calls, calls(caller.function));
      }
    }
  }
}

}  // namespace
}  // namespace brokertest
