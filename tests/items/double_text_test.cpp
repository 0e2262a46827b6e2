/*
 * Checks doubleText, which turns a double into decimal text. Fixed cases pin the exact output:
 * plain digits with no exponent form, and a trailing ".0" on integral values, signed zero
 * included. A randomized test checks that every text parses back with std::from_chars to the
 * identical double.
 */
#include "extension/items/double_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

// One expected rendering: the input value and the exact text doubleText must return for it.
struct DoubleCase {
  double value;
  const char* text;
};

class DoubleTextTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTextTest, WritesShortestFormWithPointZeroAfterIntegers) {
  EXPECT_EQ(doubleText(GetParam().value), GetParam().text);
}

// Each case is named from its expected text and its index.
INSTANTIATE_TEST_SUITE_P(Values, DoubleTextTest,
                         ::testing::Values(DoubleCase{3.5, "3.5"}, DoubleCase{0, "0.0"}, DoubleCase{-0.0, "-0.0"},
                                           DoubleCase{10, "10.0"}, DoubleCase{-2, "-2.0"}, DoubleCase{0.1, "0.1"},
                                           DoubleCase{1700000000.25, "1700000000.25"},
                                           DoubleCase{1712345678.123, "1712345678.123"},
                                           DoubleCase{0.0001, "0.0001"},
                                           // Swift-style plain digits, where a shortest-of-any-form writer says 1e+15
                                           DoubleCase{1e15, "1000000000000000.0"},
                                           DoubleCase{0x1p54, "18014398509481984.0"}),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.text, test.index); });

TEST(DoubleText, EveryTextReadsBackAsTheSameDouble) {
  // The fixed seed 7 gives the same 2000 values on every run, so a failing text can be reproduced.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> times(0, 4e9);
  for (int i = 0; i < 2000; ++i) {
    // Odd iterations draw from [0, 4e9). Even ones scale a draw by 2^-40, so 2e9 becomes about
    // 0.0018, which covers small magnitudes.
    double value = i % 2 ? times(random) : std::ldexp(times(random), -40);  // tiny values too
    std::string text = doubleText(value);
    double back = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    // The whole text must be consumed, so trailing characters that from_chars stops at would fail
    // here.
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // This is exact equality with no tolerance: the text must hold enough digits to round-trip.
    ASSERT_EQ(back, value) << text;
  }
}

}  // namespace
}  // namespace ostrel
