// The record log: records read back whole, damage of every kind skipped to the next
// whole record and counted once, and a file streamed back in small reads.
#include "recordlog/record_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file_handles.h"
#include "recordlog/crc32c.h"
#include "recordlog/log_reader.h"
#include "temp_root.h"

namespace trelmon::recordlog {
namespace {

// Shared framing for the in-memory tests; 1024 is enough for the largest payload here, which is 8
// + 9 * 7 = 71 bytes.
const Framing kFraming = framing(1024);

// Ten records "record-0" to "record-9" of growing lengths; offsets of each record.
std::string tenRecords(std::vector<size_t>& at) {
  std::string log;
  for (int i = 0; i < 10; ++i) {
    at.push_back(log.size());
    // The first 8 bytes are always "record-N", which is what readAll copies; record 3, for
    // example, is 8 + 21 = 29 bytes.
    const std::string payload = "record-" + std::to_string(i) + std::string(static_cast<size_t>(i) * 7, 'x');
    EXPECT_TRUE(appendRecord(kFraming, payload.data(), payload.size(), log));
  }
  return log;
}

// Reads bytes with the step reader as a file that is no longer written: the
// payloads' first eight bytes, and the damage runs.
std::vector<std::string> readAll(const std::string& bytes, int* damageRuns, const Accept& accept = Accept()) {
  std::vector<std::string> got;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool inDamage = false;
  for (size_t at = 0; at < bytes.size();) {
    // Passing true says no more bytes will come, so a cut-off record at the end is damage rather
    // than a request for more.
    const Step step = nextStep(kFraming, data + at, bytes.size() - at, true, accept);
    EXPECT_NE(step.kind, Step::kMore);
    // Each step consumes at least one byte, so the loop always ends.
    EXPECT_GT(step.size, 0u);
    if (step.kind != Step::kRecord) {
      // A run is counted only on entering damage, so consecutive damaged steps make one run.
      if (!inDamage) ++*damageRuns;
      inDamage = true;
    } else {
      inDamage = false;
      // Copies the 8 bytes after the header, which are the "record-N" prefix of the payload.
      got.emplace_back(bytes, at + kRecordHeaderSize, 8);
    }
    at += step.size;
  }
  return got;
}

std::vector<std::string> namesBut(std::vector<int> missing) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    bool gone = false;
    for (int m : missing) gone = gone || m == i;
    if (!gone) names.push_back("record-" + std::to_string(i));
  }
  return names;
}

TEST(RecordLog, ChecksumIsCastagnoli) {
  // 0xE3069283 is the well-known CRC-32C check value for "123456789"; feeding the checksum of
  // "1234" back as the start value gives the same result, and an empty input started from 0 stays
  // 0.
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c(crc32c(0, "1234", 4), "56789", 5), 0xE3069283u);  // continued
  EXPECT_EQ(crc32c(0, "", 0), 0u);
}

TEST(RecordLog, DamageIsSkippedToTheNextWholeRecordAndCountedOnce) {
  struct Case {
    const char* what;
    void (*damage)(std::string& log, const std::vector<size_t>& at);
    std::vector<int> lost;
  };
  // Each damage function works from the record offsets in at; the expected list names the records
  // it destroys, and inserted garbage destroys none.
  const Case cases[] = {
      {"nothing", [](std::string&, const std::vector<size_t>&) {}, {}},
      {"a payload byte", [](std::string& l, const std::vector<size_t>& at) { l[at[4] + 14] ^= 1; }, {4}},
      {"a marker byte", [](std::string& l, const std::vector<size_t>& at) { l[at[0]] ^= 0x40; }, {0}},
      {"a length that runs past the end",
       [](std::string& l, const std::vector<size_t>& at) { l[at[6] + 5] = 0x03; }, {6}},
      {"a length above the bound", [](std::string& l, const std::vector<size_t>& at) { l[at[6] + 6] = 0x7F; }, {6}},
      {"a checksum byte", [](std::string& l, const std::vector<size_t>& at) { l[at[9] + 9] ^= 0x80; }, {9}},
      {"two neighbours", [](std::string& l, const std::vector<size_t>& at) { l[at[2] + 13] ^= 1; l[at[3] + 13] ^= 1; },
       {2, 3}},
      {"garbage between records",
       [](std::string& l, const std::vector<size_t>& at) { l.insert(at[5], "RLOG\x05garbage RL"); }, {}},
      {"a torn tail", [](std::string& l, const std::vector<size_t>& at) { l.resize(at[9] + 15); }, {9}},
      {"a torn header", [](std::string& l, const std::vector<size_t>& at) { l.resize(at[9] + 5); }, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> at;
    std::string log = tenRecords(at);
    c.damage(log, at);
    int runs = 0;
    EXPECT_EQ(readAll(log, &runs), namesBut(c.lost));
    // Neighbouring damage is one run.
    EXPECT_EQ(runs, std::string(c.what) == "nothing" ? 0 : 1);
  }
}

TEST(RecordLog, APayloadItsOwnerRefusesIsDamage) {
  std::vector<size_t> at;
  const std::string log = tenRecords(at);
  int runs = 0;
  // Refuses any payload whose eighth byte is '5', which here is only record-5; the reader then
  // treats that record as one damage run.
  const Accept notFive = [](const unsigned char* p, size_t n) { return !(n >= 8 && p[7] == '5'); };
  EXPECT_EQ(readAll(log, &runs, notFive), namesBut({5}));
  EXPECT_EQ(runs, 1);
}

TEST(RecordLog, EveryCutOfAGrowingLogWaitsForMoreAndNeverYieldsAPartRecord) {
  std::vector<size_t> at;
  const std::string log = tenRecords(at);
  const auto* data = reinterpret_cast<const unsigned char*>(log.data());
  // For every cut inside the first record, an open file must wait (kMore) and a finished one must
  // call it damage; only the full first record, ending at at[1], yields kRecord.
  for (size_t cut = 1; cut < at[1]; ++cut) {
    EXPECT_EQ(nextStep(kFraming, data, cut, false, Accept()).kind, Step::kMore) << cut;
    EXPECT_EQ(nextStep(kFraming, data, cut, true, Accept()).kind, Step::kDamage) << cut;
  }
  EXPECT_EQ(nextStep(kFraming, data, at[1], false, Accept()).kind, Step::kRecord);
}

TEST(RecordLog, FileHeaderNamesItsKindAndChecksItsFields) {
  OwnerFields fields{};
  fields[0] = 42;
  fields[43] = 7;
  auto header = fileHeader("flowtap", fields);
  OwnerFields back{};
  // Values at two positions of the owner fields come back unchanged from a header of the named
  // kind.
  EXPECT_EQ(readFileHeader(header.data(), header.size(), "flowtap", back), Header::kValid);
  EXPECT_EQ(back, fields);
  // A valid header of another kind is kOtherFormat, not kDamaged.
  EXPECT_EQ(readFileHeader(header.data(), header.size(), "evsink", back), Header::kOtherFormat);
  // The same header cut to 40 bytes is damaged.
  EXPECT_EQ(readFileHeader(header.data(), 40, "flowtap", back), Header::kDamaged);
  header[kOwnerFieldsOffset + 3] ^= 1;
  EXPECT_EQ(readFileHeader(header.data(), header.size(), "flowtap", back), Header::kDamaged);
  // An unrelated 8-byte signature counts as another format, not as damage.
  const char older[] = "FTSPOOL2";
  EXPECT_EQ(readFileHeader(reinterpret_cast<const unsigned char*>(older), 8, "flowtap", back), Header::kOtherFormat);
}

// A log larger than the reader's buffer, with damage in it: streamed back whole.
TEST(RecordLog, AFileIsStreamedBackWithDamageSkipped) {
  testing::TempRoot root;
  const std::string path = root.path() + "/log";
  // For i = 39 the payload reaches 2 + 39 * 5000 + 1 = 195003 bytes, so the bound must exceed
  // that.
  const Framing big = framing(200000);
  std::string log;
  std::vector<size_t> at;
  for (int i = 0; i < 40; ++i) {
    at.push_back(log.size());
    // Each payload starts with its decimal index; stoi on the first two bytes reads "5p" as 5 and
    // "17" as 17.
    const std::string payload = std::to_string(i) + std::string(static_cast<size_t>(i) * 5000 + 1, 'p');
    ASSERT_TRUE(appendRecord(big, payload.data(), payload.size(), log));
  }
  // One flip inside record 17 and one near the start of record 30; each destroys only its own
  // record.
  log[at[17] + 100] ^= 1;
  log[at[30] + 1] ^= 1;
  const int fd = platform::open_file(path, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::write_file_at(fd, log.data(), log.size(), 0));
  LogReader reader(fd, big, 0);
  std::vector<int> got;
  const unsigned char* payload = nullptr;
  size_t length = 0;
  while (reader.next(&payload, &length)) got.push_back(std::stoi(std::string(reinterpret_cast<const char*>(payload), 2)));
  platform::close_file(fd);
  std::vector<int> want;
  for (int i = 0; i < 40; ++i) {
    if (i != 17 && i != 30) want.push_back(i);
  }
  EXPECT_EQ(got, want);
  // The two damaged spots count separately because good records lie between them.
  EXPECT_EQ(reader.damaged(), 2u);
  // After the last record, the reader's offset stands at the end of the file.
  EXPECT_EQ(reader.offset(), log.size());
}

}  // namespace
}  // namespace trelmon::recordlog
