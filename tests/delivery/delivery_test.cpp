// The tracking library delivering to a ttserver on loopback; the server's queries;
// malformed frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "raw_client.h"
#include "server_process.h"
#include "tt_samples.h"
#include "temp_root.h"
#include "test_io.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

constexpr uint32_t kHalfSecond = 0x80000000u;  // the fraction of every event here

// Two flows: A puts a message (ZKMBID) and calls a service (SFID); B receives the
// message id that A's get node saw, and the same SFID.
std::vector<Event> knownSet() {
  // Built in flow order A, B, C, and A's three events come first, because the first test compares
  // the stored events of A with events[0] to events[2] by index.
  std::vector<Event> events;
  Event a0 = flowEvent("A", 5, 100, kHalfSecond);
  // The MessageID holds a zero byte and a 0xFF byte, built with an explicit length so the string
  // is not cut at the zero; the text and JSON queries must print these bytes as 0x014100FF.
  a0.horizontalStitchIds = {{"QueueName", "IN.Q"}, {"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  Event a1 = flowEvent("A", 3, 101, kHalfSecond);
  // Eight bytes with embedded zeros, again given an explicit length so every byte reaches the
  // frame.
  a1.horizontalStitchIds = {{"QueueName", "OUT.Q"}, {"ZKMBID", std::string("\x07\0\0\0\0\0\0\0", 8)}};
  // A's SFID=77 pairs with b0's SFID=77 below, which gives the second expected link, A -> B via
  // SFID=77.
  a1.horizontalLinkId = "SFID=77,FromSOCode=2,HopCount=0,Flow=RequestFlow";
  a1.horizontalCallerType = 6;
  Event a2 = flowEvent("A", 4, 102, kHalfSecond);
  // A 300-character transaction id must come back equal in the stored event, field for field.
  a2.transactionId = std::string(300, 'x');
  Event b0 = flowEvent("B", 5, 103, kHalfSecond);
  // The same MessageID bytes as a0 but under flow B: this shared value is what links A to B via
  // MessageID.
  b0.horizontalStitchIds = {{"QueueName", "OUT.Q"}, {"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  b0.horizontalLinkId = "SFID=77,FromSOCode=3,HopCount=1,Flow=ResponseFlow";
  b0.horizontalCallerType = 6;
  Event b1 = flowEvent("B", 4, 104, kHalfSecond);
  b1.verticalLinkId = "FlowID=B";  // reaches the store whole also past 255 characters below
  Event c0 = flowEvent("C", 5, 105, kHalfSecond);
  c0.horizontalLinkId = "SFID=9," + std::string(293, 'h');  // 300 characters: length byte 44
  // Each event is copied in this order, so A's events are 0 to 2, B's are 3 and 4, and C's is 5.
  for (Event* e : {&a0, &a1, &a2, &b0, &b1, &c0}) events.push_back(*e);
  return events;
}

// Runs the library through its whole cycle: version check, init, one track per event, then
// shutdown. An ASSERT failure inside returns from this helper only, and the calling test goes on.
void deliver(const std::string& address, const std::vector<Event>& events) {
  ConnectionSettings s = senderSettings(address, 100);
  ASSERT_EQ(WOKA_check_version_(0), 0);
  ASSERT_EQ(WOKA_init(&s), 0);
  for (const Event& e : events) {
    RecordHolder holder(e);
    ASSERT_EQ(WOKA_track(&s, &holder.record()), 0);
  }
  ASSERT_EQ(WOKA_shutdown(&s), 0) << "every event acknowledged before the close";
}

}  // namespace

TEST(Delivery, EventsReachTheStoreWholeAndQueriesGroupAndLinkThem) {
  TempRoot root;
  std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  // The start line must name the sqlite path given, which shows the server opened the store it was
  // asked for.
  EXPECT_NE(server.startLine().find("sqlite:" + db), std::string::npos) << server.startLine();
  std::vector<Event> events = knownSet();
  deliver(server.address(), events);
  // The server must exit with 0 on SIGTERM before the store is opened and read.
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = openSqliteStore(db);
  // An empty filter lists every flow: one per flow id in knownSet, with A first and B second.
  std::vector<TransactionSummary> flows = store->listTransactions({});
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].flowId, "A");
  EXPECT_EQ(flows[0].flowName, "flow-A");
  EXPECT_EQ(flows[0].eventCount, 3u);
  EXPECT_EQ(flows[1].flowId, "B");
  std::optional<Transaction> a = store->transaction("A");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->events.size(), 3u);
  // Each stored event of A must equal the event sent, which covers the binary stitch ids and the
  // long transaction id.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a->events[i].event, events[i]) << "event " << i;
  std::optional<Transaction> c = store->transaction("C");
  ASSERT_TRUE(c);
  // C's 300-character link id must come back whole, not cut to what its length byte alone would
  // say.
  EXPECT_EQ(c->events[0].event.horizontalLinkId.size(), 300u);

  std::vector<Link> links = store->links({});
  // Only two links: the MessageID that a0 and b0 share, and SFID 77. C's SFID=9 has no partner, so
  // it adds none.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].kind, "MessageID");
  EXPECT_EQ(links[0].fromFlow, "A");
  EXPECT_EQ(links[0].toFlow, "B");
  EXPECT_EQ(links[1].kind, "SFID");
  EXPECT_EQ(links[1].value, "77");
  QueryFilter onlyC;
  onlyC.flowId = "C";
  // Filtered to flow C, the link list is empty, because C links to no other flow.
  EXPECT_TRUE(store->links(onlyC).empty());

  // The query subcommand reads the same database file; the path is single-quoted for the shell.
  std::string exe = build_dir() + "/bin/ttserver query --db '" + db + "'";
  CommandResult text = run_command(exe);
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("Transaction FlowID=A flow=flow-A group=group1 server=host1 events=3\n"), std::string::npos)
      << text.out;
  // Binary stitch values are printed as 0x followed by upper-case hex, one pair per byte.
  EXPECT_NE(text.out.find("HorizontalStitchIDs: QueueName=IN.Q MessageID=0x014100FF\n"), std::string::npos);
  EXPECT_NE(text.out.find("  A -> B via MessageID=0x014100FF\n  A -> B via SFID=77\n"), std::string::npos);
  // Transactions are printed in flow order, with A before B.
  EXPECT_LT(text.out.find("FlowID=A"), text.out.find("FlowID=B"));

  // 00:01:43 is 103 seconds after the epoch, the value given to b0, while A's events use 100 to
  // 102; so only B and C remain.
  CommandResult json = run_command(exe + " --json --since 1970-01-01T00:01:43");
  ASSERT_EQ(json.code, 0);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["transactions"].size(), 2u) << "flow A ended before the time given";
  EXPECT_EQ(doc["transactions"][0]["flowId"], "B");
  // Index 1 of b0's HorizontalStitchIDs is its MessageID, given in the same hex text as the text
  // output.
  EXPECT_EQ(doc["transactions"][0]["events"][0]["HorizontalStitchIDs"][1]["value"], "0x014100FF");
  EXPECT_EQ(doc["links"].size(), 2u);
  // No bad frame reached this server, so the JSON count is zero.
  EXPECT_EQ(doc["malformedFrames"], 0);

  // --flow A narrows the output to one transaction that holds all three of its events.
  CommandResult one = run_command(exe + " --json --flow A");
  nlohmann::json flowA = nlohmann::json::parse(one.out);
  ASSERT_EQ(flowA["transactions"].size(), 1u);
  EXPECT_EQ(flowA["transactions"][0]["events"].size(), 3u);
}

// The library's connection is opened before the bad frames are sent. Its one event must still be
// stored afterwards, which shows that each bad frame closed only its own raw connection.
TEST(Delivery, MalformedFrameClosesOnlyItsConnectionAndIsCounted) {
  TempRoot root;
  std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  std::string address = server.address();
  ConnectionSettings s = senderSettings(address, 100);
  ASSERT_EQ(WOKA_init(&s), 0);

  const std::vector<std::string> bad = {
      std::string("\x02\x00\x00\x00\x09\x02", 6),          // unknown version
      std::string("\xFF\xFF\xFF\x7F", 4),                  // far over the size limit
      std::string("\x02\x00\x00\x00\x01\x02", 6),          // event before HELLO, cut short
  };
  for (const std::string& frame : bad) {
    int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL keeps a send on a socket closed by the peer from raising SIGPIPE in the test
    // process.
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  Event e = flowEvent("A", 5, 1, kHalfSecond);
  RecordHolder holder(e);
  ASSERT_EQ(WOKA_track(&s, &holder.record()), 0);
  ASSERT_EQ(WOKA_shutdown(&s), 0);
  ASSERT_EQ(server.stop(SIGTERM), 0);
  auto store = openSqliteStore(db);
  // Each of the three bad frames is counted once in the store.
  EXPECT_EQ(store->badFrameCount(), bad.size());
  EXPECT_EQ(store->listTransactions({}).size(), 1u);
}

// The server reads whatever has arrived: hundreds of frames in one read, and frames
// (also one longer than a read, and its length field) cut across many reads.
TEST(Delivery, FramesPackedIntoOneReadOrCutAcrossReadsAreEachStoredOnce) {
  TempRoot root;
  std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  int fd = rawConnect(server.port());
  ASSERT_GE(fd, 0);
  auto sendAll = [fd](const char* data, size_t n) { return send_all(fd, data, n); };

  // A session id with only its first byte set; the mark the store keeps for it is checked at the
  // end.
  SessionId session{};
  session[0] = 42;
  std::string packed;
  // HELLO and 500 events are encoded back to back into one buffer and sent by one call, so many
  // frames can arrive in a single read.
  encodeHello(session, packed);
  const uint64_t packedCount = 500;
  for (uint64_t seq = 1; seq <= packedCount; ++seq) {
    RecordHolder holder(flowEvent("P", 3, static_cast<uint32_t>(seq), kHalfSecond));
    // Sequence numbers start at 1 and rise by one; the cut part goes on with 501 and 502.
    ASSERT_TRUE(encodeEvent(holder.record(), seq, packed));
  }
  ASSERT_TRUE(sendAll(packed.data(), packed.size()));

  Event longEvent = flowEvent("L", 3, 1, kHalfSecond);
  // Two 65000-byte fields make one frame of over 130000 bytes.
  longEvent.transactionId = std::string(65000, 't');
  longEvent.transactionData = {{"payload", std::string(65000, 'b')}};
  std::string cut;
  {
    RecordHolder holder(longEvent);
    ASSERT_TRUE(encodeEvent(holder.record(), packedCount + 1, cut));
    RecordHolder after(flowEvent("L", 4, 2, kHalfSecond));
    ASSERT_TRUE(encodeEvent(after.record(), packedCount + 2, cut));
  }
  ASSERT_GT(cut.size(), 2u * 64 * 1024 - 1024);  // the long frame alone is about two reads
  size_t at = 0;
  // Pieces of 1, 2 and 3 bytes split the first four-byte length field across three sends. The 20
  // ms sleeps give the server time to read each piece on its own. Each piece is capped at what is
  // left, and whatever remains after the list is sent at the end.
  for (size_t piece : {1, 2, 3, 10000, 70000, 5, 30000}) {
    piece = std::min(piece, cut.size() - at);
    ASSERT_TRUE(sendAll(cut.data() + at, piece));
    at += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sendAll(cut.data() + at, cut.size() - at));

  // Acknowledgements until the last event is covered.
  std::string in;
  uint64_t acked = 0;
  // Acknowledgements may cover several events. The loop ends once one reaches 502, the last
  // sequence number sent.
  while (acked < packedCount + 2) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the server stopped acknowledging at " << acked;
    in.append(buf, static_cast<size_t>(n));
    // Acks have the fixed size kAckFrameSize, so a partial ack stays in `in` until the rest of it
    // arrives.
    while (in.size() >= kAckFrameSize) {
      Frame ack;
      std::string error;
      // decodeFrame is given the body that follows the four-byte length prefix.
      ASSERT_TRUE(decodeFrame(reinterpret_cast<const unsigned char*>(in.data()) + 4, kAckFrameSize - 4, ack, error))
          << error;
      ASSERT_EQ(ack.kind, kFrameAck);
      // An acknowledged sequence number never goes below the one before it.
      EXPECT_GE(ack.seq, acked);
      acked = ack.seq;
      in.erase(0, kAckFrameSize);
    }
  }
  EXPECT_EQ(acked, packedCount + 2);
  ::close(fd);
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = openSqliteStore(db);
  EXPECT_EQ(store->badFrameCount(), 0u);
  std::optional<Transaction> packedFlow = store->transaction("P");
  ASSERT_TRUE(packedFlow);
  // Each of the 500 packed events is stored exactly once.
  EXPECT_EQ(packedFlow->events.size(), packedCount);
  std::optional<Transaction> cutFlow = store->transaction("L");
  ASSERT_TRUE(cutFlow);
  ASSERT_EQ(cutFlow->events.size(), 2u);
  EXPECT_TRUE(cutFlow->events[0].event == longEvent);
  // The mark kept for session 42 is 502, the last sequence number sent.
  EXPECT_EQ(store->sessionMarks()[session], packedCount + 2);
}

TEST(Delivery, RefusesWhatItCannotServe) {
  ConnectionSettings none{};
  // A null settings pointer, and zero-filled settings that hold no address, both make init fail.
  EXPECT_NE(WOKA_init(nullptr), 0);
  EXPECT_NE(WOKA_init(&none), 0) << "no address";
  // The addresses lack a scheme, lack a port or lack a host, give a port over 65535, or use a udp
  // scheme; init must refuse each.
  for (const char* address : {"127.0.0.1:1", "tcp:127.0.0.1", "tcp::5455", "tcp:127.0.0.1:99999", "udp:h:1"}) {
    std::string text = address;
    ConnectionSettings s = senderSettings(text, 100);
    EXPECT_NE(WOKA_init(&s), 0) << address;
  }
  // A port nobody listens on: refused within the attempts the settings allow.
  TempRoot root;
  ServerProcess server(root.path() + "/e.db");
  ASSERT_TRUE(server.start());
  std::string address = server.address();
  // After SIGKILL the address has no listener. With two retries, init must give up and return
  // non-zero.
  server.stop(SIGKILL);
  ConnectionSettings s = senderSettings(address, 100);
  s.connect_retries = 2;
  s.connect_retry_interval = 10;
  EXPECT_NE(WOKA_init(&s), 0);
  Event e;
  RecordHolder holder(e);
  EXPECT_NE(WOKA_track(&s, &holder.record()), 0) << "not initialised";
  EXPECT_EQ(WOKA_shutdown(&s), 0) << "nothing open, nothing lost";
  // Version 7 is refused, while deliver shows that version 0 is accepted.
  EXPECT_NE(WOKA_check_version_(7), 0);

  TrackingTimestamp t{};
  WOKA_time(&t);
  // WOKA_time's seconds must be within two of time(nullptr), so it counts seconds since the epoch.
  EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(::time(nullptr)), 2.0);
}

// The server decodes every event frame into events it has used before: each decode
// must leave exactly the new frame's fields, whatever the event held, and hand over
// the frame's lists in the form the stores keep.
TEST(Wire, EventDecoderReusesAnEventWithoutItsOldFields) {
  Event big = flowEvent("A-long-flow-name-that-is-not-short", 5, 1, kHalfSecond);
  big.transactionId = std::string(300, 't');
  big.horizontalLinkId = "SFID=77,FromSOCode=2,HopCount=0,Flow=RequestFlow";
  big.transactionData = {{"Payload", std::string(2000, 'p')}, {"Second", "2"}, {"Third", std::string("\0\x01", 2)}};
  big.horizontalStitchIds = {{"QueueName", "IN.Q"}, {"MessageID", std::string(24, 'm')}};
  Event bare;  // nothing but zeros and empty fields
  Event fewer = flowEvent("B", 3, 2, 7);
  fewer.transactionData = {{"Payload", "x"}};
  // big, fewer, bare, big, fewer: each frame is decoded into the same Event right after a larger
  // or an empty one, so any field left over from before would show.
  const Event sequence[] = {big, fewer, bare, big, fewer};
  Event reused;
  // lists starts out non-empty, so the comparison shows that decodeEventFrame replaces its content
  // rather than adding to it.
  std::string lists = "stale";
  for (size_t i = 0; i < std::size(sequence); ++i) {
    const Event& e = sequence[i];
    RecordHolder holder(e);
    std::string frame;
    ASSERT_TRUE(encodeEvent(holder.record(), 100 + i, frame));
    uint64_t seq = 0;
    std::string error;
    ASSERT_TRUE(decodeEventFrame(reinterpret_cast<const unsigned char*>(frame.data()) + 4, frame.size() - 4, seq,
                                 reused, error, &lists))
        << i << ": " << error;
    EXPECT_EQ(seq, 100 + i);
    EXPECT_EQ(reused, e) << "frame " << i;
    std::string expected;
    // The form the stores keep is these five lists encoded one after another, in this order.
    for (const ValueList* l : {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds,
                               &e.horizontalContext, &e.verticalContext})
      encodeList(*l, expected);
    EXPECT_EQ(lists, expected) << "frame " << i;
  }
}

// The library is loaded into a broker process: it exports the tracking API only.
TEST(Delivery, LibraryExportsOnlyTheTrackingApi) {
  // nm -D lists the dynamic symbols the library defines, and the third column is the name.
  // LC_ALL=C sorts by bytes, so the order is fixed.
  CommandResult result = run_command("nm -D --defined-only '" + build_dir() +
                                     "/lib/libevsink.so' | awk '{print $3}' | LC_ALL=C sort");
  ASSERT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "WOKA_check_version_\nWOKA_counts\nWOKA_init\nWOKA_resend\nWOKA_shutdown\nWOKA_time\nWOKA_track\n");
}

TEST(Wire, DecoderRejectsMalformedBodies) {
  Event e = flowEvent("A", 5, 1, kHalfSecond);
  e.horizontalStitchIds = {{"QueueName", "Q"}};
  RecordHolder holder(e);
  std::string frame;
  ASSERT_TRUE(encodeEvent(holder.record(), 9, frame));
  // The body is the frame without its four-byte length prefix.
  std::string body = frame.substr(4);
  Frame f;
  std::string error;
  ASSERT_TRUE(decodeFrame(reinterpret_cast<const unsigned char*>(body.data()), body.size(), f, error)) << error;
  EXPECT_EQ(f.seq, 9u);
  EXPECT_EQ(f.event, e);
  struct Case {
    const char* what;
    std::string body;
  };
  std::string unknownKind = body;
  // Byte 1 of the body is set to 9, and that value must be refused as an unknown kind.
  unknownKind[1] = 9;
  // The last ten bytes are replaced by two 0xFF bytes, which must be read as a list count over the
  // limit.
  std::string hugeList = body.substr(0, body.size() - 10) + std::string("\xFF\xFF", 2);
  const Case cases[] = {
      {"truncated", body.substr(0, body.size() - 1)},
      {"trailing byte", body + "x"},
      {"unknown kind", unknownKind},
      {"list count over the limit", hugeList},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Frame g;
    // Each malformed body must fail in both the generic decoder and the event decoder; the event
    // decoder reuses f.event.
    EXPECT_FALSE(decodeFrame(reinterpret_cast<const unsigned char*>(c.body.data()), c.body.size(), g, error)) << c.what;
    uint64_t seq = 0;
    std::string lists;
    EXPECT_FALSE(decodeEventFrame(reinterpret_cast<const unsigned char*>(c.body.data()), c.body.size(), seq, f.event,
                                  error, &lists))
        << c.what;
  }
  // An event that does not fit a frame is refused whole, and a looping list too.
  ValueNode loop{};
  loop.name = "n";
  // A node whose next is itself makes a list with no end; encodeEvent must return false and leave
  // out unchanged.
  loop.next = &loop;
  EventRecord looping{};
  looping.transaction_data = &loop;
  std::string out = "keep";
  EXPECT_FALSE(encodeEvent(looping, 1, out));
  EXPECT_EQ(out, "keep");
}
