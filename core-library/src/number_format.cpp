#include "tarq/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>

namespace tarq {
namespace {

template <typename Integer>
void append_decimal(std::string& out, Integer value) {
  char buffer[std::numeric_limits<Integer>::digits10 + 3];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Writes a finite double in positional notation from its shortest round-trip digits.
// The digits come from the shortest scientific form ("-1.2345e+23"), which are then
// placed around the decimal point and padded with zeros. Fixed-notation to_chars is not
// used because above 2^53 it prints the exact binary value (1e23 would come out as
// 99999999999999991611392) instead of the shortest digits (100000000000000000000000).
void append_positional(std::string& out, double value) {
  // Sign, 17 digits, the point, "e", the exponent sign and three exponent digits.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  const std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Digits without the point: the first digit stands for 10^exponent.
  char digits[20];
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  const std::string_view significant(digits, count);

  // Number of digits before the decimal point.
  const long integral = static_cast<long>(exponent) + 1;
  if (integral <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-integral), '0');
    out += significant;
  } else if (static_cast<std::size_t>(integral) >= count) {
    out += significant;
    out.append(static_cast<std::size_t>(integral) - count, '0');
  } else {
    const auto split = static_cast<std::size_t>(integral);
    out += significant.substr(0, split);
    out += '.';
    out += significant.substr(split);
  }
}

}  // namespace

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_double(std::string& out, double value) {
  // Every NaN prints alike, whatever its sign bit or payload.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0.0 ? "inf" : "-inf";
  } else {
    append_positional(out, value);
  }
}

void append_integer(std::string& out, std::int64_t value) { append_decimal(out, value); }

void append_integer(std::string& out, std::uint64_t value) { append_decimal(out, value); }

}  // namespace tarq
