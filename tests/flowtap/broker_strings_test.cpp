// String conversion, element values and byte arrays read through the broker.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "broker/ByteArray.h"
#include "broker/CciString.h"
#include "broker/CciXml.h"
#include "broker/Stamps.h"
#include "broker/UcsNames.h"
#include "broker_fixture.h"

namespace brokertest {
namespace {

using Strings = BrokerTest;

TEST_F(Strings, ToUcsOfEmptyTextPassesCapacityOne) {
  corbel::recordSizes(true);
  SharedUcsString empty = CciString::toUcs("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(corbel::sizeArguments(Function::MbsToUcs), (std::vector<std::vector<int32_t>>{{1}}));
  EXPECT_FALSE(CciString::toUcs(nullptr));
  EXPECT_EQ(CciString::ucsLength(u""), 0);
  EXPECT_EQ(CciString::ucsLength(nullptr), 0);
  EXPECT_EQ(std::u16string(CciString::toUcs("a\xF0\x9F\x98\x80").get()), u"a\U0001F600");
}

TEST_F(Strings, ToMbsRetriesWhenUtf8IsLongerThanTheUnits) {
  corbel::recordSizes(true);
  SharedString text = CciString::toMbs(u"\u00E9\u20AC");  // 2 units, 5 bytes
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(corbel::sizeArguments(Function::UcsToMbs),
            (std::vector<std::vector<int32_t>>{{3}, {6}}));
  EXPECT_EQ(logged("DEBUG CciString::toMbs: Buffer size 3 too small (need 5)"), 1);
  EXPECT_EQ(logged("DEBUG CciString::toMbs: String conversion returned \xC3\xA9\xE2\x82\xAC"), 1);
}

TEST_F(Strings, ToMbsFailuresAreLoggedAndYieldNull) {
  struct Case {
    corbel::Fault fault;
    const char* message;
    uint64_t calls;
  } cases[] = {
      {fault(CCI_INVALID_CODEPAGE, 1), "ERROR CciString::toMbs: Invalid codepage 1208", 1},
      {fault(9, 1), "ERROR CciString::toMbs: String conversion failed [rc=9]", 1},
      // A size the broker cannot mean is never allocated: the call has failed.
      {fault(CCI_BUFFER_TOO_SMALL, 1, true, -4), "String conversion failed [rc=22]", 1},
      {fault(CCI_BUFFER_TOO_SMALL, 1, true, INT_MAX), "String conversion failed [rc=22]", 1},
      // The retry fails too: its code decides.
      {fault(CCI_BUFFER_TOO_SMALL, 2), "String conversion failed [rc=22]", 2},
  };
  for (const Case& c : cases) {
    corbel::resetCallCounts();
    corbel::injectFault(Function::UcsToMbs, c.fault);
    EXPECT_FALSE(CciString::toMbs(u"abc")) << c.message;
    EXPECT_EQ(logged(c.message), 1) << c.message;
    EXPECT_EQ(calls(Function::UcsToMbs), c.calls) << c.message;
    Logger::shutdown();
    std::remove(logFile_.c_str());
    Logger::init(logFile_, LogLevel::Debug, false, 0, 0);
  }
  // A text the broker cannot convert.
  const BrokerChar lone[] = {0xDC00, 0};
  corbel::clearFaults();
  EXPECT_FALSE(CciString::toMbs(lone));
  EXPECT_EQ(logged("String conversion failed [rc=6]"), 1);
}

TEST_F(Strings, FindChildWithNullArgumentsDoesNotCallTheBroker) {
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), nullptr);
  BrokerElement* root = corbel::rootOf(message);
  EXPECT_EQ(CciXml::findChild(root, nullptr), nullptr);
  EXPECT_EQ(CciXml::findChild(nullptr, "ZKMD"), nullptr);
  EXPECT_EQ(CciXml::findSibling(nullptr, "ZKMD"), nullptr);
  EXPECT_EQ(CciXml::getRoot(nullptr), nullptr);
  EXPECT_EQ(CciXml::getLastChild(nullptr), nullptr);
  EXPECT_FALSE(CciXml::getByteArray(nullptr));
  for (Function f : {Function::SearchFirstChild, Function::SearchNextSibling, Function::MbsToUcs,
                     Function::RootElement, Function::LastChild,
                     Function::ElementByteArrayValue}) {
    EXPECT_EQ(calls(f), 0u) << corbel::functionName(f);
  }
  BrokerElement* zkmd = CciXml::findChild(root, "ZKMD");
  EXPECT_NE(zkmd, nullptr);
  EXPECT_EQ(CciXml::findSibling(zkmd, "XMLNSC"), CciXml::getLastChild(root));
  EXPECT_STREQ(CciXml::getName(zkmd).get(), "ZKMD");
}

// The stamps are written without the C library's formatting; they must match it
// character for character, including signs, ties, cuts and values out of range.
TEST(Stamps, MatchTheLibraryFormats) {
  const int32_t ints[] = {0, 1, 5, 9, 10, 99, 100, 2026, 12345, -1, -5, -99, -100,
                          INT_MAX, INT_MIN};
  for (int32_t a : ints) {
    for (int32_t b : {0, 7, -7, 123, INT_MIN}) {
      const BrokerDate date{a, b, 5};
      char expected[64], got[kStampBytes];
      std::snprintf(expected, sizeof expected, "%04d%02d%02d", date.year, date.month, date.day);
      expected[kStampBytes - 1] = '\0';
      formatDateStamp(date, got);
      EXPECT_STREQ(got, expected) << a << " " << b;
    }
  }
  const float seconds[] = {0.0f, -0.0f, 3.0f, 7.25f, 0.005f, 0.015f, 0.025f, 0.125f, 0.375f,
                           59.995f, 59.999f, -0.004f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 1e9f,
                           -1e9f, 1e20f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::nanf("")};
  for (float s : seconds) {
    for (int32_t hour : {0, 1, 23, -3, 12345}) {
      const BrokerGmtTime time{hour, 59, s};
      char expected[128], got[kStampBytes];
      std::snprintf(expected, sizeof expected, "%02d%02d%04.0f", time.hour, time.minute,
                    static_cast<double>(time.seconds) * 100.0);
      expected[kStampBytes - 1] = '\0';
      formatTimeStamp(time, got);
      EXPECT_STREQ(got, expected) << s << " " << hour;
    }
  }
}

TEST_F(Strings, DateAndTimeStampsArePaddedAndBounded) {
  BrokerMessage* message = corbel::createMessage();
  BrokerElement* root = corbel::rootOf(message);
  struct Case {
    BrokerElement* element;
    SharedString (*read)(BrokerElement*);
    const char* expected;
  } cases[] = {
      {corbel::addGmtTime(root, "t", 1, 2, 3.0f), CciXml::getGmtTimeValue, "01020300"},
      {corbel::addGmtTime(root, "t", 23, 59, 7.25f), CciXml::getGmtTimeValue, "23590725"},
      {corbel::addDate(root, "d", 2026, 1, 5), CciXml::getDateValue, "20260105"},
      // Out-of-range values are cut to the 8 characters of the stamp.
      {corbel::addGmtTime(root, "t", 12345, 99999, 1e9f), CciXml::getGmtTimeValue, "12345999"},
      {corbel::addDate(root, "d", -2147483647 - 1, 1, 1), CciXml::getDateValue, "-2147483"},
  };
  for (const Case& c : cases) {
    SharedString text = c.read(c.element);
    ASSERT_TRUE(text) << c.expected;
    EXPECT_STREQ(text.get(), c.expected);
  }
  EXPECT_FALSE(CciXml::getDateValue(cases[0].element));  // a time is not a date
  EXPECT_FALSE(CciXml::getCharacterValue(cases[0].element));
}

TEST_F(Strings, CharacterValuesLongerThan256UnitsTakeASecondCall) {
  BrokerMessage* message = corbel::createMessage();
  const std::string long300(300, 'q');
  BrokerElement* e = corbel::addCharacter(corbel::rootOf(message), "v", long300);
  corbel::recordSizes(true);
  EXPECT_EQ(std::string(CciXml::getCharacterValue(e).get()), long300);
  EXPECT_EQ(corbel::sizeArguments(Function::ElementCharacterValue),
            (std::vector<std::vector<int32_t>>{{256}, {301}}));
  corbel::injectFault(Function::ElementName, fault(CCI_BUFFER_TOO_SMALL, 1, true, 1 << 30));
  EXPECT_FALSE(CciXml::getName(e));
  EXPECT_EQ(calls(Function::ElementName), 1u);
}

TEST_F(Strings, ByteArraysOfOneOrTwoCalls) {
  BrokerMessage* message = corbel::createMessage();
  BrokerElement* root = corbel::rootOf(message);
  std::vector<uint8_t> small(24), large(300);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i);
  std::copy(large.begin(), large.begin() + 24, small.begin());
  BrokerElement* e24 = corbel::addBytes(root, "a", small);
  BrokerElement* e300 = corbel::addBytes(root, "b", large);
  corbel::recordSizes(true);

  boost::shared_ptr<ByteArray> a = CciXml::getByteArray(e24);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->getSize(), 24);
  EXPECT_EQ(calls(Function::ElementByteArrayValue), 1u);
  EXPECT_EQ(std::memcmp(a->getValue(), small.data(), 24), 0);

  corbel::resetCallCounts();
  boost::shared_ptr<ByteArray> b = CciXml::getByteArray(e300);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->getSize(), 300);
  EXPECT_EQ(std::memcmp(b->getValue(), large.data(), 300), 0);
  EXPECT_EQ(corbel::sizeArguments(Function::ElementByteArrayValue),
            (std::vector<std::vector<int32_t>>{{256}, {300}}));
  EXPECT_EQ(logged("DEBUG CciXml::getByteArray: Buffer size too small [Required size=300]"), 1);
}

TEST_F(Strings, ByteArraySizesOutsideTheBufferAreFailures) {
  BrokerMessage* message = corbel::createMessage();
  BrokerElement* e = corbel::addBytes(corbel::rootOf(message), "a", {1, 2, 3});
  struct Case {
    corbel::Fault fault;
    const char* message;
  } cases[] = {
      {fault(CCI_BUFFER_TOO_SMALL, 1, true, -5), "Failed to get byte array value (rc=22)"},
      {fault(CCI_BUFFER_TOO_SMALL, 1, true, 16 * 1024 * 1024 + 1),
       "Failed to get byte array value (rc=22)"},
      {fault(CCI_SUCCESS, 1, true, 257), "Failed to get byte array value (rc=0)"},
      {fault(CCI_SUCCESS, 1, true, -1), "Failed to get byte array value (rc=0)"},
      {fault(CCI_NO_VALUE, 1), "Failed to get byte array value (rc=4)"},
  };
  for (const Case& c : cases) {
    corbel::resetCallCounts();
    corbel::injectFault(Function::ElementByteArrayValue, c.fault);
    EXPECT_FALSE(CciXml::getByteArray(e)) << c.message;
    EXPECT_EQ(calls(Function::ElementByteArrayValue), 1u);
  }
  EXPECT_EQ(logged("ERROR CciXml::getByteArray: Failed to get byte array value (rc=22)"), 2);
  EXPECT_EQ(logged("Failed to get byte array value (rc=0)"), 2);
  EXPECT_EQ(logged("Failed to get byte array value (rc=4)"), 1);
  EXPECT_TRUE(CciXml::getByteArray(e));
}

TEST_F(Strings, ByteArrayLogWidensSignedBytes) {
  auto array = [](std::vector<uint8_t> bytes) {
    boost::shared_ptr<char[]> data(new char[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    return ByteArray(data, static_cast<int32_t>(bytes.size()));
  };
  array({0x41, 0x42}).log("MsgId");
  array({0x00, 0x7F, 0x80, 0xFF}).log(nullptr);
  array({}).log(nullptr);
  EXPECT_EQ(logged("DEBUG ByteArray::log: Name = MsgId, Value = 41 42 (2)"), 1);
  EXPECT_EQ(logged("DEBUG ByteArray::log: Value = 0 7f ffffff80 ffffffff (4)"), 1);
  EXPECT_EQ(logged("DEBUG ByteArray::log: Value = (0)"), 1);
  // Any length renders without overrun (the logger bounds the line it writes).
  array(std::vector<uint8_t>(5000, 0x90)).log("Big");
  std::string expected = "Name = Big, Value = ";
  for (int i = 0; i < 200; ++i) expected += "ffffff90 ";
  EXPECT_NE(log().find(expected), std::string::npos);
}

// The UTF-16 form of name through the per-thread table, as UTF-8 again ("" for null).
std::string ucsName(const char* name) {
  LocalBrokerBuffer<BrokerChar> fallback;
  const BrokerChar* units = UcsNames::of(name, fallback);
  return units != nullptr ? corbel::u8(units) : std::string();
}

// Names are converted once per thread and told apart by content, however many
// there are and whatever buffer they come from; what does not fit is converted at
// every call, and a failed conversion is not kept.
TEST_F(Strings, NamesAreConvertedOncePerThreadAndToldApartByContent) {
  const uint64_t first = calls(Function::MbsToUcs);
  EXPECT_EQ(ucsName("OnlyHereOnce"), "OnlyHereOnce");
  EXPECT_EQ(ucsName("OnlyHereOnce"), "OnlyHereOnce");
  EXPECT_EQ(calls(Function::MbsToUcs), first + 1);

  char reused[UcsNames::kNameBytes] = "ReusedFirst";
  EXPECT_EQ(ucsName(reused), "ReusedFirst");
  std::strcpy(reused, "ReusedThen");
  EXPECT_EQ(ucsName(reused), "ReusedThen");
  EXPECT_EQ(calls(Function::MbsToUcs), first + 3);
  // Back to the first name, then to a prefix of both: each slot last given this
  // buffer is checked by content, so the kept name is found and the prefix is new.
  std::strcpy(reused, "ReusedFirst");
  EXPECT_EQ(ucsName(reused), "ReusedFirst");
  EXPECT_EQ(calls(Function::MbsToUcs), first + 3);
  std::strcpy(reused, "Reused");
  EXPECT_EQ(ucsName(reused), "Reused");
  EXPECT_EQ(calls(Function::MbsToUcs), first + 4);

  const std::string longest(UcsNames::kNameBytes - 1, 'k'), tooLong(UcsNames::kNameBytes, 'l');
  EXPECT_EQ(ucsName(longest.c_str()), longest);
  EXPECT_EQ(ucsName(longest.c_str()), longest);
  EXPECT_EQ(ucsName(tooLong.c_str()), tooLong);
  EXPECT_EQ(ucsName(tooLong.c_str()), tooLong);
  EXPECT_EQ(calls(Function::MbsToUcs), first + 7);

  corbel::injectFault(Function::MbsToUcs, fault(CCI_FAILURE, 1));
  EXPECT_EQ(ucsName("Failing"), "");
  EXPECT_EQ(ucsName("Failing"), "Failing");
  EXPECT_EQ(ucsName(nullptr), "");
  EXPECT_EQ(ucsName("na\xC3\xAFve"), "na\xC3\xAFve");
}

// The table is bounded: more names than slots push the oldest out, and every
// answer stays right, on threads that fill their tables at the same time.
TEST_F(Strings, NameTablesStayRightPastTheirBoundOnConcurrentThreads) {
  std::vector<std::string> names;
  for (int i = 0; i < 3 * UcsNames::kNameSlots; ++i) names.push_back("Name" + std::to_string(i));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&names, &wrong, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = t; i < names.size() + t; ++i) {
          const std::string& name = names[i % names.size()];
          if (ucsName(name.c_str()) != name) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  // Cycling through three times the slots converts at every call: nothing is kept
  // without bound, and nothing stale is answered.
  EXPECT_EQ(calls(Function::MbsToUcs), 4u * 50u * names.size());
}

// A memo converts a text once while it stays the same, and again when it changes
// (also to a text the earlier one starts with); a failure is not kept.
TEST_F(Strings, MemoConvertsATextOnceWhileItStays) {
  MbsMemo memo;
  const struct {
    const char16_t* units;
    const char* expected;
    uint64_t conversions;  // broker conversions so far
  } steps[] = {
      {u"IN.Q", "IN.Q", 1}, {u"IN.Q", "IN.Q", 1}, {u"IN", "IN", 2},
      {u"IN.Q", "IN.Q", 3},
      // UTF-8 longer than the units takes the conversion's second call.
      {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9", 5}, {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9", 5},
  };
  const uint64_t first = calls(Function::UcsToMbs);
  for (const auto& step : steps) {
    SharedString text = memo.toMbs(step.units);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), step.expected);
    EXPECT_EQ(calls(Function::UcsToMbs) - first, step.conversions) << step.expected;
  }
  corbel::injectFault(Function::UcsToMbs, fault(CCI_FAILURE, 1));
  EXPECT_FALSE(memo.toMbs(u"OUT.Q"));
  EXPECT_STREQ(memo.toMbs(u"OUT.Q").get(), "OUT.Q");
  EXPECT_FALSE(memo.toMbs(nullptr));
}

}  // namespace
}  // namespace brokertest
