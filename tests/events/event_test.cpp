// Tracking events, their values lists, the record the tracking library receives and
// the record printout; the two library bindings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "binding/Exception.h"
#include "events/CommonSharedLib.h"
#include "events/EvsinkLib.h"
#include "events/TTEvent.h"
#include "events/TTValuesList.h"
#include "events_fixture.h"

namespace trelmon::testing {
namespace {

using ut::TTEvent;
using ut::TTValuesList;

// Copies value with its terminator into an owned buffer, since the setters take a TTEvent::Text
// rather than a std::string.
TTEvent::Text textOf(const std::string& value) {
  TTEvent::Text text(new char[value.size() + 1]);
  std::memcpy(text.get(), value.c_str(), value.size() + 1);
  return text;
}

std::string repeat(const std::string& item, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += item;
  return out;
}

class EventTest : public EventsTest {};

// Each add copies by length, so embedded zero bytes survive. A null name or value is skipped and
// logged once at ERROR, and a zero-length value is kept as an item.
TEST_F(EventTest, ValuesListKeepsCallOrderCopiesValuesAndRefusesNulls) {
  TTValuesList list;
  EXPECT_EQ(list.getValuesList(), nullptr);
  char value[] = "first";
  list.add("A", value, 5);
  list.add("B", "\x01\x00\x02", 3);
  list.add(nullptr, "x", 1);
  list.add("C", nullptr, 1);
  list.add("D", "", 0);
  value[0] = 'X';  // the list holds its own copy

  const ValueNode* node = list.getValuesList();
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->name, "A");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->value), node->length), "first");
  // The copy carries a zero byte just past its length, so the value can also be read as a C
  // string.
  EXPECT_EQ(node->value[5], 0);
  node = node->next;
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->name, "B");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->value), node->length), std::string("\x01\x00\x02", 3));
  node = node->next;
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->name, "D");
  EXPECT_EQ(node->length, 0);
  EXPECT_EQ(node->next, nullptr);

  // Exactly one ERROR for each refused add, and nothing for the zero-length value.
  EXPECT_EQ(countLog("ERROR TTValuesList::add: Name is null"), 1u);
  EXPECT_EQ(countLog("ERROR TTValuesList::add: Value is null"), 1u);
}

TEST_F(EventTest, RecordCarriesWhatTheEventHolds) {
  FakeEvsink& fake = loadFake();
  ConnectionSettings settings{};

  // Type and timestamp only.
  TTEvent bare(4);
  // 1234.5678 is the time the fake library hands out, read when the event is built.
  EXPECT_EQ(bare.getTimestamp().seconds, 1234u);
  EXPECT_EQ(bare.getTimestamp().fraction, 5678u);
  bare.send(&settings);

  // Every identifier and list; a 300-character link id goes out with its length
  // modulo 256 (44) and the whole text behind its pointer.
  const std::string longLink(300, 'L');
  TTEvent full(3);
  full.setTransactionId(textOf("tx-1"));
  full.setHorizontalLinkId(textOf(longLink));
  full.setVerticalLinkId(textOf("vertical"));
  auto data = boost::shared_ptr<TTValuesList>(new TTValuesList);
  data->add("QueueName", "Q1", 2);
  // Eight bytes with only the first nonzero, so a length-based copy is needed to keep the zeros.
  data->add("ZKMBID", "\x2a\0\0\0\0\0\0\0", 8);
  full.setTransactionData(data);
  auto context = boost::shared_ptr<TTValuesList>(new TTValuesList);
  context->add("Node", "n", 1);
  full.setVerticalContext(context);
  full.send(&settings);

  // Only a horizontal link id: only the horizontal caller type.
  TTEvent horizontal(2);
  horizontal.setHorizontalLinkId(textOf("h"));
  horizontal.send(&settings);

  // A null settings pointer sends nothing.
  bare.send(nullptr);

  ASSERT_EQ(fake.tracked.size(), 3u);
  const TrackedEvent& b = fake.tracked[0];
  EXPECT_EQ(b.type, 4);
  EXPECT_EQ(b.seconds, 1234u);
  EXPECT_EQ(b.fraction, 5678u);
  EXPECT_EQ(b.blocked, 0);
  EXPECT_FALSE(b.hasTransactionId);
  EXPECT_EQ(b.horizontalCallerType, 0);
  EXPECT_EQ(b.verticalCallerType, 0);
  EXPECT_EQ(b.horizontalLinkIdLength, 0);
  EXPECT_TRUE(b.transactionData.empty());
  EXPECT_FALSE(b.anyContext);

  const TrackedEvent& f = fake.tracked[1];
  EXPECT_EQ(f.type, 3);
  EXPECT_EQ(f.transactionId, "tx-1");
  // A horizontal link id sets caller type 6 and a vertical one sets 10. An event with neither,
  // like bare, leaves both at 0.
  EXPECT_EQ(f.horizontalCallerType, 6);
  EXPECT_EQ(f.horizontalLinkId, longLink);
  EXPECT_EQ(f.horizontalLinkIdLength, 44);
  EXPECT_EQ(f.verticalCallerType, 10);
  EXPECT_EQ(f.verticalLinkId, "vertical");
  EXPECT_EQ(f.verticalLinkIdLength, 8);
  ASSERT_EQ(f.transactionData.size(), 2u);
  EXPECT_EQ(f.transactionData[0], std::make_pair(std::string("QueueName"), std::string("Q1")));
  EXPECT_EQ(f.transactionData[1].second, std::string("\x2a\0\0\0\0\0\0\0", 8));
  EXPECT_TRUE(f.anyContext);

  EXPECT_EQ(fake.tracked[2].horizontalCallerType, 6);
  EXPECT_EQ(fake.tracked[2].verticalCallerType, 0);
}

// A value is printed as text with its length in brackets, unless one byte is not printable. Then
// every byte is printed in hex without leading zeros and a space after each. Bytes are
// sign-extended, so 0xAB becomes FFFFFFAB, and a space alone forces hex, as in Blank. The
// zero-length Empty item and both contexts do not appear.
TEST_F(EventTest, PrintoutListsTheRecordAtInfo) {
  loadFake();
  setLevel(ut::LogLevel::Info);  // the log starts with this event
  ConnectionSettings settings{};
  TTEvent event(5);
  event.setTransactionId(textOf("tx"));
  auto data = boost::shared_ptr<TTValuesList>(new TTValuesList);
  data->add("Text", "ABC", 3);
  data->add("Bytes", "\x01\x41", 2);
  data->add("Signed", "\x01\xAB", 2);
  data->add("High", "\xC3\xA9", 2);  // bytes above 0x7F are printable
  data->add("Blank", "A B", 3);
  data->add("Empty", "", 0);
  event.setTransactionData(data);
  auto stitch = boost::shared_ptr<TTValuesList>(new TTValuesList);
  stitch->add("SFID", "s1", 2);
  event.setVerticalStitchIds(stitch);
  event.setVerticalLinkId(textOf("v"));
  event.setHorizontalContext(stitch);  // contexts are not printed
  event.send(&settings);

  const std::vector<std::string> expected = {
      "INFO : Event:",
      "INFO : \tType=5",
      "INFO : \tBlocked=0",
      "INFO : \tTransactionID=tx(2)",
      "INFO : \tTransactionData:",
      "INFO : \t\tText=ABC(3)",
      "INFO : \t\tBytes=1 41 (2)",
      "INFO : \t\tSigned=1 FFFFFFAB (2)",
      "INFO : \t\tHigh=\xC3\xA9(2)",
      "INFO : \t\tBlank=41 20 42 (3)",
      "INFO : \tHorizontalCallerType=0",
      "INFO : \tVerticalCallerType=10",
      "INFO : \tVerticalLinkID=v(1)",
      "INFO : \tVerticalStitchID:",
      "INFO : \t\tSFID=s1(2)",
      "INFO : \tTimestamp=1234.5678",
  };
  std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), expected.size());
  // Only the first lines are compared, because the log may hold more after the printout.
  std::vector<std::string> printout(lines.begin(), lines.begin() + static_cast<long>(expected.size()));
  EXPECT_EQ(printout, expected);

  // Above INFO the record is not printed, and a delivered event says so at DEBUG only.
  setLevel(ut::LogLevel::Warn);
  event.send(&settings);
  EXPECT_TRUE(log().empty());
  setLevel(ut::LogLevel::Debug);
  event.send(&settings);
  EXPECT_EQ(countLog("DEBUG : Event sent successfully"), 1u);
}

// When the whole rendering exceeds 255 it keeps the most items that still fit with "...". With 29
// bytes, 2 + 28·9 + 3 = 257 is too long, so 27 items give 248. With 86 bytes, 84·3 + 3 = 255.
TEST_F(EventTest, HexadecimalRenderingStaysWithin255Characters) {
  struct Case {
    std::string value;
    std::string rendered;
  } cases[] = {
      {"\x01" + std::string(28, '\xAB'), "1 " + repeat("FFFFFFAB ", 28)},  // 254: fits whole
      {"\x01" + std::string(29, '\xAB'), "1 " + repeat("FFFFFFAB ", 27) + "..."},
      {std::string(85, '\x1F'), repeat("1F ", 85)},  // exactly 255
      {std::string(86, '\x1F'), repeat("1F ", 84) + "..."},
      {std::string(200, '\x01'), repeat("1 ", 126) + "..."},
  };
  for (const Case& c : cases) {
    ValueNode node{};
    node.name = "N";
    node.value = reinterpret_cast<const unsigned char*>(c.value.data());
    // The length field is 16 bits, so these values stay well within it.
    node.length = static_cast<uint16_t>(c.value.size());
    const std::string rendered = TTEvent::printable(node);
    EXPECT_EQ(rendered, c.rendered) << c.value.size() << " bytes";
    EXPECT_LE(rendered.size(), 255u);
  }
}

// With the library unbound, the timestamp stays 0.0, and send logs each throwing call once at
// ERROR instead of letting it escape.
TEST_F(EventTest, UnboundTrackingLibraryIsLoggedAndNothingIsSent) {
  // No load: every WOKA_ wrapper throws, and the event reports it instead.
  TTEvent event(0);
  EXPECT_EQ(event.getTimestamp().seconds, 0u);
  EXPECT_EQ(event.getTimestamp().fraction, 0u);
  ConnectionSettings settings{};
  event.send(&settings);
  EXPECT_EQ(countLog("ERROR : WOKA_time"), 1u);
  EXPECT_EQ(countLog("ERROR : WOKA_track"), 1u);
}

// The exception's message is the unbound function's name. A second load succeeds without logging
// the path again, and unload unbinds every function, so WOKA_init throws afterwards.
TEST_F(EventTest, TrackingLibraryBindsByNameFromTheInstallation) {
  EXPECT_FALSE(ut::EvsinkLib::load(root_.path() + "/nowhere"));
  try {
    ut::EvsinkLib::WOKA_check_version_(0);
    ADD_FAILURE() << "an unbound function must throw";
  } catch (const ut::SymbolNotFoundException& e) {
    EXPECT_STREQ(e.getMessage(), "WOKA_check_version_");
  }
  ASSERT_TRUE(ut::EvsinkLib::load(installDir_));
  ASSERT_TRUE(ut::EvsinkLib::load(installDir_));  // loaded already: still true
  EXPECT_EQ(ut::EvsinkLib::WOKA_check_version_(0), 0);
  EXPECT_EQ(countLog("INFO EvsinkLib::load: lib=" + installDir_ + "/lib/libevsink.so"), 1u);
  ut::EvsinkLib::unload();
  EXPECT_THROW(ut::EvsinkLib::WOKA_init(nullptr), ut::SymbolNotFoundException);
}

// The fake sequence starts at 41. The disposals file lets the fake record each disposal, so
// "disposed\n" once shows the two unloads disposed it only once.
TEST_F(EventTest, SequenceLibraryHandsOutNumbersAndIsDisposedOnUnload) {
  ut::ConfigManager& config = ut::ConfigManager::getInstance();
  // No directory configured: not loaded, and asking for a number throws.
  ut::CommonSharedLib::load();
  EXPECT_EQ(countLog("INFO CommonSharedLib::load: QAVOCommonShared library not loaded"), 1u);
  try {
    ut::CommonSharedLib::getNextSeqNo();
    ADD_FAILURE() << "an unbound sequence must throw";
  } catch (const ut::SymbolNotFoundException& e) {
    EXPECT_STREQ(e.getMessage(), "QAVOCommon_IncrementSharedSeqNo");
  }

  // "<dir>/config/qavozkexits.cfg" names the build whose lib folder holds the library.
  const std::string dir = root_.path() + "/shared";
  std::filesystem::create_directories(dir + "/config");
  std::filesystem::create_directories(dir + "/lib/77");
  // The build number names the lib subfolder searched for the library, here lib/77.
  std::ofstream(dir + "/config/qavozkexits.cfg") << "SharedBuildNumber=77\n";
  std::filesystem::create_symlink(build_dir() + "/lib/libfake_commonshared.so",
                                  dir + "/lib/77/" + platform::kSequenceLibraryFile);
  // The variable must be set before load, since the fake reads where to record disposals from it.
  config.setQAVOCommonSharedLibDir(dir);
  const std::string disposals = root_.path() + "/disposals";
  ::setenv("FAKE_SEQUENCE_DISPOSALS", disposals.c_str(), 1);

  ut::CommonSharedLib::load();
  EXPECT_EQ(countLog("INFO CommonSharedLib::load: CommonSharedLib=" + dir + "/lib/77/" +
                     platform::kSequenceLibraryFile),
            1u);
  EXPECT_EQ(countLog("INFO CommonSharedLib::load: QAVOCommonShared library loaded"), 1u);
  EXPECT_EQ(ut::CommonSharedLib::getNextSeqNo(), 41u);
  EXPECT_EQ(ut::CommonSharedLib::getNextSeqNo(), 42u);
  ut::CommonSharedLib::unload();
  ut::CommonSharedLib::unload();  // not loaded any more: nothing to do
  ::unsetenv("FAKE_SEQUENCE_DISPOSALS");
  EXPECT_EQ(read_whole_file(disposals), "disposed\n");
  EXPECT_EQ(countLog("INFO CommonSharedLib::unload: QAVOCommonShared library unloaded"), 1u);
  EXPECT_THROW(ut::CommonSharedLib::getNextSeqNo(), ut::SymbolNotFoundException);
}

}  // namespace
}  // namespace trelmon::testing
