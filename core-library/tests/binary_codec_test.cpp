// The binary encoding's reader and writer: every decoder fault with its message, UTF-8
// validation, bit-exact doubles and queues that wrap around their storage.

#include "tarq/binary_codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "byte_builder.hpp"
#include "expect_failure.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {
namespace {

using codec::Bytes;
using codec::DecodeError;
using testing::ByteBuilder;

// Reads one value of type T from the start of the bytes with a fresh Reader. Any bytes after the
// value stay unread, and a fault escapes as the DecodeError that the tests below expect.
template <class T>
T decode_as(const Bytes& bytes) {
  codec::Reader r(bytes);
  T value{};
  codec::read(r, value);
  return value;
}

// One malformed input, the decoder it is fed to, and the message that is expected after the
// "operation failed: " prefix the loop adds.
struct FaultCase {
  const char* name;
  Bytes input;
  std::function<void(const Bytes&)> decode;
  std::string message;
};

TEST(BinaryDecoder, EveryFaultNamesItselfAndItsOffset) {
  // as(tag) uses its argument only for its type: it yields a decoder of that type whose result is
  // dropped, so that cases of different types fit one std::function signature.
  auto as = [](auto tag) {
    return [](const Bytes& b) { static_cast<void>(decode_as<decltype(tag)>(b)); };
  };
  // Offsets name where the failing read began. The text cases fail at 8, after their u64 length.
  // The list's second text fails at 26: 8 for the count, 10 for the text "ok" with its length, and
  // 8 for the second length. The counts of 2^40 are refused against the bytes left before any
  // element is read, as is a count of 3 doubles against 16 bytes.
  const std::vector<FaultCase> cases = {
      {"integer cut short", Bytes(7, 0), as(std::uint64_t{}),
       "unexpected end of input: 8 bytes needed, 7 left at offset 0"},
      {"variant index cut short", Bytes(3, 0), as(RankMethod{}),
       "unexpected end of input: 4 bytes needed, 3 left at offset 0"},
      {"no bool byte", Bytes{}, as(bool{}), "unexpected end of input: 1 bytes needed, 0 left at offset 0"},
      {"text longer than the input", ByteBuilder().u64(5).u8('a').u8('b').u8('c').bytes(), as(std::string{}),
       "unexpected end of input: 5 bytes needed, 3 left at offset 8"},
      {"byte string longer than the input", ByteBuilder().u64(UINT64_MAX).u8(1).bytes(), as(Bytes{}),
       "unexpected end of input: 18446744073709551615 bytes needed, 1 left at offset 8"},
      {"bool of 2", Bytes{2}, as(bool{}), "invalid bool: 2 at offset 0"},
      {"bool of 255", Bytes{255}, as(bool{}), "invalid bool: 255 at offset 0"},
      {"optional tag of 7", Bytes{7}, as(std::optional<double>{}), "invalid optional tag: 7 at offset 0"},
      {"text that is not UTF-8", ByteBuilder().text("ab\xC3(").bytes(), as(std::string{}),
       "invalid UTF-8: byte 2 of a text of 4 bytes at offset 10"},
      {"rank method of 3", ByteBuilder().u32(3).bytes(), as(RankMethod{}),
       "invalid value: variant index 3, expected 0 to 2 at offset 0"},
      {"rank method of 2^32-1", ByteBuilder().u32(UINT32_MAX).bytes(), as(RankMethod{}),
       "invalid value: variant index 4294967295, expected 0 to 2 at offset 0"},
      {"count of 2^40 before a few bytes", ByteBuilder().u64(std::uint64_t{1} << 40).u32(0).bytes(),
       as(std::vector<double>{}),
       "unexpected end of input: 1099511627776 elements of at least 8 bytes each cannot fit in the 4 bytes left "
       "at offset 8"},
      {"count of 2^40 texts", ByteBuilder().u64(std::uint64_t{1} << 40).text("x").bytes(),
       as(std::vector<std::string>{}),
       "unexpected end of input: 1099511627776 elements of at least 8 bytes each cannot fit in the 9 bytes left "
       "at offset 8"},
      {"fewer elements than counted", ByteBuilder().u64(3).f64(1).f64(2).bytes(), as(std::vector<double>{}),
       "unexpected end of input: 3 elements of at least 8 bytes each cannot fit in the 16 bytes left at offset 8"},
      {"second text of a list cut short", ByteBuilder().u64(2).text("ok").u64(4).u8('x').bytes(),
       as(std::vector<std::string>{}), "unexpected end of input: 4 bytes needed, 1 left at offset 26"},
  };
  // The shared prefix is added here, so each case lists only the text that follows it.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILURE(DecodeError, c.decode(c.input), "operation failed: " + c.message);
  }
}

TEST(BinaryDecoder, Utf8ValidationFindsTheFirstBadByte) {
  // One text, with the index of its first bad byte.
  struct Case {
    std::string text;
    std::size_t bad;  // npos: valid
  };
  // npos marks a valid text, since find_invalid_utf8 returns it when no byte is bad.
  const std::size_t ok = std::string::npos;
  // The index is the first byte of the sequence that fails, not the byte inside it where the fault
  // shows. For "abc\xE2\x82" the cut sequence starts at 3, and for the bad third byte after ten
  // digits it starts at 10.
  const std::vector<Case> cases = {
      {"", ok},
      {"plain ascii longer than one word", ok},
      {"\xC3\xA9t\xC3\xA9", ok},                     // 2-byte forms
      {"\xE2\x82\xAC and \xE4\xB8\xAD", ok},         // 3-byte forms
      {"\xF0\x9F\x98\x80", ok},                      // 4-byte form
      {"\xF4\x8F\xBF\xBF", ok},                      // U+10FFFF, the last code point
      {"\xEF\xBF\xBF\xED\x9F\xBF", ok},              // U+FFFF and U+D7FF
      {"abcdefgh\x80", 8},                           // lone continuation byte after a word
      {"\xC0\x80", 0},                               // overlong NUL
      {"\xC1\xBF", 0},                               // overlong 2-byte
      {"\xE0\x80\x80", 0},                           // overlong 3-byte
      {"\xF0\x80\x80\x80", 0},                       // overlong 4-byte
      {"ok\xED\xA0\x80", 2},                         // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},                       // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},                       // lead byte that never occurs
      {"abc\xE2\x82", 3},                            // sequence cut by the end
      {"\xE2\x28\xA1", 0},                           // bad second byte
      {"0123456789\xE2\x82(", 10},                   // bad third byte
      {"\xF0\x9F\x98", 0},                           // 4-byte form cut short
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, so the trace of a failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(codec::find_invalid_utf8(c.text), c.bad);
  }
}

TEST(BinaryDecoder, DoublesKeepEveryBit) {
  const std::uint64_t patterns[] = {
      0x7ff8000000000000ULL,  // the quiet NaN
      0x7ff4000000000001ULL,  // a signalling NaN with a payload
      0xfff8dead0000beefULL,  // a negative NaN with a payload
      0x8000000000000000ULL,  // -0.0
      0x7ff0000000000000ULL,  // +inf
      0x0000000000000001ULL,  // the smallest subnormal
  };
  // Each pattern must encode to its own 8 bytes, little-endian, and read back to the same bits.
  // The comparison is on the bits because comparing doubles would fail on any NaN and would take
  // -0.0 for 0.0.
  for (std::uint64_t bits : patterns) {
    const Bytes bytes = codec::encode(std::bit_cast<double>(bits));
    EXPECT_EQ(bytes, ByteBuilder().u64(bits).bytes());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decode_as<double>(bytes)), bits);
  }
}

TEST(BinaryDecoder, SmallIntegersTakeAnyByte) {
  // One byte reads as two's complement for int8 and as is for uint8, so 0xFF is -1 and 255, and no
  // byte value is refused.
  EXPECT_EQ(decode_as<std::int8_t>(Bytes{0xFF}), -1);
  EXPECT_EQ(decode_as<std::int8_t>(Bytes{0x80}), -128);
  EXPECT_EQ(decode_as<std::uint8_t>(Bytes{0xFF}), 255);
  EXPECT_EQ(decode_as<std::uint8_t>(Bytes{200}), 200);
  EXPECT_EQ(codec::encode(std::int8_t{-1}), Bytes{0xFF});
}

TEST(BinaryEncoder, WrappedQueueIsWrittenOldestFirst) {
  // Push six values into a ring of four slots, dropping two from the front, so that
  // its storage wraps; it must encode like the same values stored from slot 0.
  Ring<double> wrapped(4);
  for (double v : {1.0, 2.0, 3.0, 4.0}) wrapped.push_back(v);
  wrapped.pop_front();
  wrapped.pop_front();
  wrapped.push_back(5.0);
  wrapped.push_back(6.0);
  // A capacity still of 4 shows the ring did not grow, so the wrapped layout from the pops and
  // pushes is what gets encoded.
  ASSERT_EQ(wrapped.capacity(), 4u);
  Ring<double> straight;
  for (double v : {3.0, 4.0, 5.0, 6.0}) straight.push_back(v);

  // A u64 count of 4, then the doubles from the oldest to the newest.
  const Bytes expected = ByteBuilder().u64(4).f64(3).f64(4).f64(5).f64(6).bytes();
  EXPECT_EQ(codec::encode(wrapped), expected);
  EXPECT_EQ(codec::encode(straight), expected);

  // Reading appends at the back and keeps the ring's growth bound.
  Ring<double> decoded(20);
  codec::Reader r(expected);
  codec::read(r, decoded);
  // Reading into a ring built with a bound of 20 keeps that bound; the bound is not taken from the
  // count read.
  EXPECT_EQ(decoded.bound(), 20u);
  EXPECT_EQ(codec::encode(decoded), expected);
}

TEST(BinaryEncoder, ContainersAndOptionals) {
  const std::vector<std::string> names = {"A", "", "\xC3\xA9"};
  // Each string is a u64 length and its bytes. The empty string is its length alone, and the
  // two-byte é is length 2.
  const Bytes names_bytes = ByteBuilder().u64(3).text("A").text("").text("\xC3\xA9").bytes();
  EXPECT_EQ(codec::encode(names), names_bytes);
  EXPECT_EQ(decode_as<std::vector<std::string>>(names_bytes), names);

  const std::optional<Bytes> present = Bytes{9, 8};
  // A present optional is a presence byte of 1 followed by the value, here a byte string of length
  // 2; an absent one is the single byte 0.
  EXPECT_EQ(codec::encode(present), ByteBuilder().u8(1).u64(2).u8(9).u8(8).bytes());
  EXPECT_EQ(codec::encode(std::optional<Bytes>{}), Bytes{0});
  EXPECT_EQ(decode_as<std::optional<Bytes>>(ByteBuilder().u8(1).u64(2).u8(9).u8(8).bytes()), present);
  // The presence byte 0 ends the optional, and the three bytes after it are neither read nor
  // refused.
  EXPECT_EQ(decode_as<std::optional<Bytes>>(Bytes{0, 1, 2, 3}), std::nullopt);  // trailing bytes left unread
}

TEST(BinaryEncoder, OrderedListsAreWrittenAscendingAndRebuiltFromTheirValues) {
  brevant::SkipList list;
  // Inserted unsorted and with a repeated 2.5, so the encoding must sort the values ascending and
  // keep both copies.
  for (double v : {2.5, -1.0, 2.5, 7.0}) static_cast<void>(list.insert(v));
  const Bytes bytes = ByteBuilder().u64(4).f64(-1.0).f64(2.5).f64(2.5).f64(7.0).bytes();
  EXPECT_EQ(codec::encode(list), bytes);
  EXPECT_EQ(codec::encode(brevant::SkipList{}), ByteBuilder().u64(0).bytes());

  // Values in any order are inserted into place; the list's own queries work on it.
  brevant::SkipList read = decode_as<brevant::SkipList>(ByteBuilder().u64(3).f64(5).f64(3).f64(5).bytes());
  EXPECT_EQ(read.size(), 3u);
  EXPECT_EQ(read.last_index(5.0), 2u);
  EXPECT_EQ(codec::encode(read), ByteBuilder().u64(3).f64(3).f64(5).f64(5).bytes());

  // A count of 2 with one double behind it is refused by the size check before any value is
  // inserted.
  EXPECT_FAILURE(DecodeError, decode_as<brevant::SkipList>(ByteBuilder().u64(2).f64(1).bytes()),
                 "operation failed: unexpected end of input: 2 elements of at least 8 bytes each cannot fit in the 8 "
                 "bytes left at offset 8");
  // A NaN cannot be ordered, so it is refused at the offset of the second value: 16, that is 8 for
  // the count and 8 for the first value.
  EXPECT_FAILURE(DecodeError, decode_as<brevant::SkipList>(ByteBuilder().u64(2).f64(1).f64(kNaN).bytes()),
                 "operation failed: invalid value: NaN in an ordered list at offset 16");
}

}  // namespace
}  // namespace tarq
