/*
 * Tests the number-to-text helpers and the SHA-1 hex digest. Doubles must come out in positional
 * notation, never with an exponent, using the shortest digits that read back to the same bits.
 * Integers must come out as plain decimal. Both append forms must add to whatever text is already
 * there. The digest cases pin exact lowercase hex output for fixed byte strings.
 */
#include "tarq/number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarq/sha1.hpp"

namespace tarq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DoubleCase {
  double value;
  std::string text;
};

TEST(FormatDouble, WritesPositionalShortestText) {
  // Every NaN prints "NaN" whatever its sign or payload, while -0.0 keeps its sign; denorm_min
  // needs 323 zeros after the point before its single digit.
  const std::vector<DoubleCase> cases = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {-std::numeric_limits<double>::denorm_min(), "-0." + std::string(323, '0') + "5"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}), "NaN"},
      {std::bit_cast<double>(std::uint64_t{0xfff8dead00000000}), "NaN"},
  };
  for (const DoubleCase& c : cases) {
    // Labels each failure with the expected text, since one loop runs every case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
  }
}

// Every finite double reads back to the same bits, without an exponent, with exactly
// as many significant digits as its shortest scientific form.
TEST(FormatDouble, RoundTripsWithShortestDigits) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting random 64-bit patterns reaches every exponent, subnormals included; the
    // patterns that land on inf or NaN are skipped.
    const double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value)) continue;
    const std::string text = format_double(value);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);

    double back = 0.0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    // The parse must consume the whole text, so trailing characters fail the test.
    ASSERT_EQ(parsed.ptr, text.data() + text.size());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value));

    // 32 bytes hold any shortest scientific double, whose longest form is about 24 characters.
    char sci[32];
    const auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string shortest(sci, end.ptr);
    // Keeps only the digits before `stop` and strips zeros at both ends. For example, "0.0000001"
    // and "1e-07" (cut at 'e') both reduce to "1", and "100" and "1e+02" also both reduce to "1".
    const auto significant = [](const std::string& s, std::size_t stop) {
      std::string digits;
      for (std::size_t k = 0; k < stop; ++k) {
        if (s[k] >= '0' && s[k] <= '9') digits += s[k];
      }
      const auto first = digits.find_first_not_of('0');
      // For an all-zero string, find returns npos and everything is erased; zero and "0e+00" both
      // reduce to empty and compare equal.
      digits.erase(0, first == std::string::npos ? digits.size() : first);
      const auto last = digits.find_last_not_of('0');
      digits.erase(last == std::string::npos ? 0 : last + 1);
      return digits;
    };
    ASSERT_EQ(significant(text, text.size()), significant(shortest, shortest.find('e')));
  }
}

TEST(FormatDouble, AppendAddsToExistingText) {
  std::string out = "Const_";
  append_double(out, -0.0);
  out += "+";
  append_double(out, 0.25);
  // The existing prefix survives, and -0.0 is written as "-0", as format_double writes it.
  EXPECT_EQ(out, "Const_-0+0.25");
}

TEST(AppendInteger, WritesPlainDecimal) {
  std::string out;
  append_integer(out, std::int64_t{0});
  out += ',';
  append_integer(out, std::int64_t{-42});
  out += ',';
  // The int64 minimum has no positive counterpart, so this checks that its magnitude is written
  // without overflow.
  append_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  append_integer(out, std::numeric_limits<std::int64_t>::max());
  out += ',';
  append_integer(out, std::uint64_t{7});
  out += ',';
  append_integer(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out,
            "0,-42,-9223372036854775808,9223372036854775807,7,18446744073709551615");
}

// Digests are 40 lowercase hex characters; the last input's non-ASCII bytes are hashed as given.
TEST(Sha1Hex, MatchesKnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // Every byte counts, an embedded zero included.
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"add(x,\xc3\xa9)", "207f319a5d52034c1b9af18de7f10e1353d2194c"},
  };
  for (const auto& [text, digest] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sha1_hex(text), digest);
  }
}

}  // namespace
}  // namespace tarq
