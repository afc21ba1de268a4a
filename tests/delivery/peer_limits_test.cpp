// Limits per peer address over time: open connections, faults within a window, and a
// peer shut out for a window, without touching other peers.
#include <gtest/gtest.h>

#include "ingest/peer_limits.h"

using trelmon::tt::PeerLimits;
using trelmon::tt::PeerLimitSettings;
using Admission = PeerLimits::Admission;
using Fault = PeerLimits::Fault;
using std::chrono::seconds;

TEST(PeerLimits, ConnectionsFaultsAndShuttingOutArePerPeerAndEndWithTheWindow) {
  PeerLimitSettings settings;
  settings.maxConnections = 2;
  settings.maxFaults = 3;
  settings.window = seconds(10);
  PeerLimits limits(settings);
  const auto t0 = PeerLimits::Clock::now();

  EXPECT_EQ(limits.admit("a", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0), Admission::kTooManyConnections);
  EXPECT_EQ(limits.admit("b", t0), Admission::kAdmitted) << "another peer has its own count";
  limits.release("a");
  EXPECT_EQ(limits.admit("a", t0), Admission::kAdmitted) << "a closed connection frees its place";

  // Faults further apart than the window never add up to the limit.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(limits.fault("c", t0 + seconds(11 * i)), Fault::kCounted);
  // Within one window the limit shuts the peer out, said once.
  EXPECT_EQ(limits.fault("a", t0), Fault::kCounted);
  EXPECT_EQ(limits.fault("a", t0 + seconds(1)), Fault::kCounted);
  EXPECT_EQ(limits.fault("a", t0 + seconds(2)), Fault::kShutOutNow);
  // A connection admitted before the shutting out faults later: past the limit.
  EXPECT_EQ(limits.fault("a", t0 + seconds(3)), Fault::kPastTheLimit);
  limits.release("a");
  EXPECT_EQ(limits.admit("a", t0 + seconds(11)), Admission::kShutOut);
  EXPECT_EQ(limits.admit("b", t0 + seconds(11)), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0 + seconds(12)), Admission::kAdmitted) << "the window it was shut out for is over";
}

TEST(PeerLimits, ZeroTurnsALimitOff) {
  PeerLimits limits(PeerLimitSettings{0, 0, seconds(10), 0});
  const auto t0 = PeerLimits::Clock::now();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(limits.admit("a", t0), Admission::kAdmitted);
    ASSERT_EQ(limits.fault("a", t0), Fault::kCounted);
  }
}

TEST(PeerLimits, TheServerWideLimitCountsTheConnectionsOfEveryPeer) {
  PeerLimits limits(PeerLimitSettings{2, 0, seconds(10), 3});
  const auto t0 = PeerLimits::Clock::now();
  EXPECT_EQ(limits.admit("a", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0), Admission::kTooManyConnections);
  EXPECT_EQ(limits.admit("b", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("c", t0), Admission::kServerFull);
  limits.release("never-admitted");
  EXPECT_EQ(limits.admit("c", t0), Admission::kServerFull) << "only a connection that was admitted frees a place";
  limits.release("a");
  EXPECT_EQ(limits.admit("c", t0), Admission::kAdmitted);
  EXPECT_EQ(limits.admit("b", t0), Admission::kServerFull);
}
