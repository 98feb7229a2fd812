/*
 * Checks the text formatting helpers against literal expected strings: shortest round-trip
 * decimals for double and float, bracketed lists and shapes, escaped quoted strings, exponent and
 * fixed-point forms with a set digit count, and hours:minutes:seconds durations. Any change in the
 * helpers' output shows up as a string mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zvf/format.hpp"

using namespace vistrel::zvf;

TEST(Format, PlainFloat) {
  struct Case { double v; const char* want; };
  const Case cases[] = {{50.0, "50"}, {1e-4, "0.0001"}, {12.5, "12.5"}, {-0.5, "-0.5"}, {0.1, "0.1"},
                        {1e21, "1000000000000000000000"}, {0.0, "0"},
                        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  // The streamed value names the failing case; even 1e21 prints in full with no exponent, and
  // non-finite values read NaN, inf and -inf.
  for (const auto& c : cases) EXPECT_EQ(fmt_float(c.v), c.want) << c.v;
  // Shortest round trip: 0.1 + 0.2 needs all its digits.
  EXPECT_EQ(fmt_float(0.1 + 0.2), "0.30000000000000004");
}

// Digits are chosen for the float value itself, so widening to double adds no spurious digits.
TEST(Format, PlainFloat32ReadsBackAsFloat) {
  EXPECT_EQ(fmt_float32(95.0f), "95");
  EXPECT_EQ(fmt_float32(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(fmt_float32(1e-4f), "0.0001");
}

TEST(Format, ListShapeQuoted) {
  const std::vector<double> v = {0.0, 1000.0, 2995.0, 12.25};
  // List entries always carry a decimal point, unlike fmt_float, while shape entries stay
  // integers.
  EXPECT_EQ(fmt_float_list(v), "[0.0, 1000.0, 2995.0, 12.25]");
  EXPECT_EQ(fmt_float_list(std::vector<double>{}), "[]");
  const std::vector<std::size_t> s = {96, 96, 60};
  EXPECT_EQ(fmt_shape(s), "[96, 96, 60]");
  EXPECT_EQ(fmt_quoted("abc"), "\"abc\"");
  EXPECT_EQ(fmt_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(fmt_quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

TEST(Format, ExponentAndFixed) {
  EXPECT_EQ(fmt_exp(1.234e-5, 3), "1.234e-5");
  EXPECT_EQ(fmt_exp(1.0, 3), "1.000e0");
  EXPECT_EQ(fmt_exp(-2500.0, 3), "-2.500e3");
  EXPECT_EQ(fmt_exp(1.0, 15), "1.000000000000000e0");
  EXPECT_EQ(fmt_exp(1.25e-3, 15), "1.250000000000000e-3");
  EXPECT_EQ(fmt_exp(-0.0, 15), "-0.000000000000000e0");
  EXPECT_EQ(fmt_exp(1e100, 1), "1.0e100");
  EXPECT_EQ(fmt_fixed(0.125, 2), "0.12");  // ties to even
  EXPECT_EQ(fmt_fixed(0.375, 2), "0.38");
  EXPECT_EQ(fmt_fixed(2.5, 0), "2");
  EXPECT_EQ(fmt_fixed(12.3456, 3), "12.346");
}

TEST(Format, HoursMinutesSeconds) {
  struct Case { std::uint64_t s; const char* want; };
  // Hours are not capped: the largest uint64 count, 18446744073709551615 seconds, is
  // 5124095576030431 hours (× 3600 = 18446744073709551600) plus 15 seconds.
  for (const Case& c : {Case{0, "00:00:00"}, Case{59, "00:00:59"}, Case{60, "00:01:00"}, Case{3599, "00:59:59"},
                        Case{3600, "01:00:00"}, Case{3725, "01:02:05"}, Case{99 * 3600 + 3599, "99:59:59"},
                        Case{100 * 3600, "100:00:00"},
                        Case{std::numeric_limits<std::uint64_t>::max(), "5124095576030431:00:15"}})
    EXPECT_EQ(fmt_hms(c.s), c.want) << c.s;
}
