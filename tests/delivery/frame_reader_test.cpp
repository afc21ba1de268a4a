// The frame reader's limits: only a frame that can be a HELLO before authentication,
// and room for long frames taken from and given back to the server's budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ingest/frame_reader.h"
#include "ttwire.h"

using trelmon::tt::FrameBudget;
using trelmon::tt::FrameReader;
using Outcome = FrameReader::Outcome;

namespace {

// Copies bytes into the reader as reads would, handing over what take finds.
Outcome feed(FrameReader& reader, const std::string& bytes, int& frames, std::string& error) {
  size_t at = 0;
  Outcome outcome = Outcome::kReadOn;
  while (at < bytes.size() && outcome == Outcome::kReadOn) {
    const size_t n = std::min(reader.room(), bytes.size() - at);
    std::memcpy(reader.space(), bytes.data() + at, n);
    reader.filled(n);
    at += n;
    size_t taken = 0;
    outcome = reader.take([&](const unsigned char*, uint32_t) { return ++frames, true; }, taken, error);
  }
  return outcome;
}

// A frame header declaring body bytes, and the body (zeros) when whole.
std::string frame(uint32_t body, bool whole) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((body >> (8 * i)) & 0xFF);
  if (whole) out.append(body, '\0');
  return out;
}

}  // namespace

TEST(FrameReader, BeforeAuthenticationOnlyAFrameAHelloCanBeIsTaken) {
  struct Case {
    uint32_t body;
    Outcome outcome;
  };
  for (const Case& c : {Case{1044, Outcome::kReadOn}, Case{1045, Outcome::kMalformed},
                        Case{trelmon::tt::kMaxFrameBody, Outcome::kMalformed}}) {
    FrameReader reader;
    int frames = 0;
    std::string error;
    EXPECT_EQ(feed(reader, frame(c.body, true), frames, error), c.outcome) << c.body << ": " << error;
    EXPECT_EQ(frames, c.outcome == Outcome::kReadOn ? 1 : 0) << c.body;
    EXPECT_LE(reader.room(), 2048u) << "the buffer stays small before authentication";
  }
}

TEST(FrameReader, LongFramesShareTheBudgetAndGiveTheirRoomBack) {
  constexpr uint32_t kLong = 600 * 1024;
  FrameBudget budget(1024 * 1024);
  auto authenticated = [&budget] {
    auto reader = std::make_unique<FrameReader>(&budget);
    reader->authenticated();
    return reader;
  };
  int frames = 0;
  std::string error;
  auto first = authenticated();
  EXPECT_EQ(feed(*first, frame(kLong, false), frames, error), Outcome::kReadOn) << error;
  EXPECT_GT(budget.used(), 0u);
  EXPECT_EQ(budget.used(), first->charged());

  auto second = authenticated();
  EXPECT_EQ(feed(*second, frame(kLong, false), frames, error), Outcome::kNoRoom);
  EXPECT_NE(error.find("no room for a frame of"), std::string::npos) << error;
  EXPECT_EQ(budget.used(), first->charged()) << "a refused reader holds nothing of the budget";

  // The rest of the first frame: it is handed over and its room given back.
  EXPECT_EQ(feed(*first, std::string(kLong, '\0'), frames, error), Outcome::kReadOn) << error;
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(budget.used(), 0u);

  auto third = authenticated();
  EXPECT_EQ(feed(*third, frame(kLong, false), frames, error), Outcome::kReadOn) << error;
  EXPECT_GT(budget.used(), 0u);
  third.reset();
  EXPECT_EQ(budget.used(), 0u) << "a reader that ends gives its room back";
}
