// The export streams: exporting 120,000 events (well over 80 MB of JSON) takes no more
// memory than exporting ten of them, give or take a bounded buffer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "storeops_fixture.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

TEST(ExportMemory, PeakMemoryDoesNotGrowWithTheStore) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  constexpr int kFlows = 12000, kPerFlow = 10;
  {
    auto store = tt::openSqliteStore(db);
    fillStore(*store, "flow-with-a-longer-name-", kFlows, kPerFlow, kNewTime, 1);
  }
  // Under AddressSanitizer freed memory is held back (256 MB by default) before reuse;
  // the child holds back little, so its peak shows what it keeps, not what it freed.
  std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);

  const std::string out = root.path() + "/export.jsonl";
  CommandRun small = runTtserver({"export", "--db", db, "--limit", "10"}, root.path(), out);
  ASSERT_EQ(small.code, 0) << small.err;
  CommandRun all = runTtserver({"export", "--db", db}, root.path(), out);
  ASSERT_EQ(all.code, 0) << all.err;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);

  const auto bytes = std::filesystem::file_size(out);
  EXPECT_GT(bytes, 80u << 20) << "the export should be far larger than the bound below";
  std::string text = readFile(out);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kFlows * kPerFlow);
  EXPECT_LT(all.maxRssKb - small.maxRssKb, 32 * 1024)
      << "peak " << all.maxRssKb << " kB for every event, " << small.maxRssKb << " kB for ten";
  std::printf("export of %d events (%ju bytes): peak %ld kB; of ten: %ld kB\n", kFlows * kPerFlow,
              static_cast<uintmax_t>(bytes), all.maxRssKb, small.maxRssKb);
}

}  // namespace
