// The one home for how messages print numbers and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vistrel::zvf {

// Shortest decimal that reads back to the same double, never an exponent, no trailing ".0".
// 50.0 -> "50", 1e-4 -> "0.0001", 12.5 -> "12.5"; NaN -> "NaN", infinities -> "inf" / "-inf".
std::string fmt_float(double v);
// The same for a 32-bit float: reads back to the same float (95.0f -> "95").
std::string fmt_float32(float v);
// "[0.0, 1000.0, 2995.0]": every element with at least one decimal, shortest otherwise.
std::string fmt_float_list(std::span<const double> v);
// Decimal digits of an unsigned 128-bit integer (counts and sizes that may exceed 64 bits).
std::string fmt_uint128(unsigned __int128 v);
// "[96, 96, 60]".
std::string fmt_shape(std::span<const std::size_t> shape);
// "\"abc\"" with quotes, backslashes and control characters escaped.
std::string fmt_quoted(std::string_view s);
// Exponent form with `decimals` mantissa decimals, no '+' and no leading zeros in the exponent:
// 1.234e-5, 1.000e0, -2.500e3.
std::string fmt_exp(double v, int decimals);
// Fixed decimals, ties to even: fmt_fixed(0.125, 2) -> "0.12".
std::string fmt_fixed(double v, int decimals);
// Whole seconds as "HH:MM:SS", each field at least two digits, hours not wrapped: 3725 -> "01:02:05",
// 360000 -> "100:00:00".
std::string fmt_hms(std::uint64_t seconds);

}  // namespace vistrel::zvf
