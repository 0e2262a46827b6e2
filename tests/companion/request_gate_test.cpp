#include "companion/request_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ostrel::companion {
namespace {

using namespace std::chrono_literals;

TEST(RequestGate, ClosingWaitsForTheRequestsUnderWayAndLetsNoNewOneIn) {
  RequestGate gate;
  ASSERT_TRUE(gate.enter());
  ASSERT_TRUE(gate.enter());
  gate.leave();
  auto closed = std::async(std::launch::async, [&] { return gate.close(60s); });
  // The gate closes at once for new requests, whatever is still under way.
  while (gate.enter()) gate.leave();
  EXPECT_EQ(gate.underWay(), 1u);
  gate.leave();
  EXPECT_TRUE(closed.get());
}

TEST(RequestGate, ClosingGivesUpOnARequestThatOutlastsTheBound) {
  RequestGate gate;
  ASSERT_TRUE(gate.enter());
  EXPECT_FALSE(gate.close(10ms));
  EXPECT_FALSE(gate.enter());
  EXPECT_EQ(gate.underWay(), 1u);
}

}  // namespace
}  // namespace ostrel::companion
