// The demo at a size that spools: the server is paused for the whole broker run, so the
// plug-in keeps most events in its spool; the demo must send them and end with every
// event stored, saying so, with counts that agree with the store's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "temp_root.h"
#include "test_io.h"

namespace trelmon::testing {
namespace {

// The sum, over every line of text that holds mark, of the number written just
// before the first suffix in that line.
unsigned long long sumBefore(const std::string& text, const std::string& mark, const std::string& suffix) {
  unsigned long long sum = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t at = line.find(suffix);
    if (line.find(mark) == std::string::npos || at == std::string::npos) continue;
    size_t digits = at;
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
    if (digits < at) sum += std::stoull(line.substr(digits, at - digits));
  }
  return sum;
}

TEST(Demo, ASpoolingRunEndsWithEveryEventStored) {
  TempRoot root;
  const std::string run = root.path() + "/demo-run";
  const std::string command = "cd " + root.path() + " && DEMO_BUILD=" + build_dir() + " DEMO_RUN=" + run +
                              " DEMO_THREADS=1 DEMO_MESSAGES=10000 DEMO_PAUSE_SERVER=600 DEMO_WAIT=80 " +
                              TRELMON_SOURCE_DIR "/scripts/demo.sh </dev/null 2>&1";
  const CommandResult demo = run_command(command);
  ASSERT_EQ(demo.code, 0) << demo.out;

  // Every broker start's counts, from brokersim's own output files, against the store.
  std::string brokerOutput;
  for (const auto& entry : std::filesystem::directory_iterator(run))
    if (entry.path().filename().string().compare(0, 9, "brokersim") == 0)
      brokerOutput += read_whole_file(entry.path().string());
  const unsigned long long handed = sumBefore(brokerOutput, "flowtap: Events: ", " handed over");
  const unsigned long long dropped = sumBefore(brokerOutput, "flowtap: Events: ", " dropped;");
  const CommandResult check = run_command(build_dir() + "/bin/ttserver check --db " + run + "/store/events.db");
  ASSERT_EQ(check.code, 0) << check.out;
  const unsigned long long stored = sumBefore(check.out, "transactions, ", " events");
  EXPECT_GT(handed, 100000u) << brokerOutput;
  EXPECT_EQ(dropped, 0u) << brokerOutput;
  EXPECT_EQ(stored, handed) << check.out;

  // The run spooled, and the demo sent the spool rather than leaving it.
  EXPECT_GT(sumBefore(read_whole_file(run + "/brokersim.out"), ", ", " kept in the spool"), 0u);
  EXPECT_NE(demo.out.find("demo: every event is stored (what was spooled sent by "), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("events handed over to flowtap " + std::to_string(handed) + ", in the store " +
                          std::to_string(stored)),
            std::string::npos)
      << demo.out;
  // A bounded sample, and the summary last: nothing after the final line.
  const std::string sample = read_whole_file(run + "/sample.jsonl");
  EXPECT_EQ(std::count(sample.begin(), sample.end(), '\n'), 6) << sample;
  const std::string ending = "demo: done (ttserver stopped)\n";
  ASSERT_GE(demo.out.size(), ending.size());
  EXPECT_EQ(demo.out.substr(demo.out.size() - ending.size()), ending) << demo.out;
}

}  // namespace
}  // namespace trelmon::testing
