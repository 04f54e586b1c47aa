// Operator states in bytes: the golden layout of every operator family, the faults of
// decoding, and operators that continue bit for bit after being encoded and decoded in
// the middle of a random stream.

#include "tarq/state_encoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "byte_builder.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "settled_encoding.hpp"
#include "tarq/node_type.hpp"
#include "tarq/operators/covariance.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/variance.hpp"
#include "streaming_types.hpp"

namespace tarq {
namespace {

using codec::Bytes;
using codec::DecodeError;
using testing::ByteBuilder;

// Builds a Ring by pushing the values in the order given, so the first listed is the oldest. The
// golden cases use it to write queue literals inline.
template <class T>
Ring<T> ring(std::initializer_list<T> values) {
  Ring<T> r;
  for (const T& v : values) r.push_back(v);
  return r;
}

// Finds Op's entry in the operator table by the address of its static type_tag. The EXPECT_NE
// reports a type the table does not know.
template <class Op>
const OperatorKind& kind_of() {
  const OperatorKind* kind = operator_kind_of(&Op::type_tag);
  EXPECT_NE(kind, nullptr);
  return *kind;
}

// Encodes through the table's entry for Op and not through a call on the type itself, so the
// golden bytes exercise the same path that decoding uses.
template <class Op>
Bytes encode_via_table(const Op& op) {
  return encode_operator_state(kind_of<Op>(), op);
}

// Decodes `bytes` as an operator of `kind` and encodes the result again.
Bytes reencode(const OperatorKind& kind, std::span<const std::uint8_t> bytes) {
  // An OperatorStates fills either state or state2, depending on the kind's slot; whichever one is
  // set is encoded again.
  OperatorStates decoded = decode_operator_state(kind, bytes);
  return decoded.state ? encode_operator_state(kind, *decoded.state) : encode_operator_state(kind, *decoded.state2);
}

// The window of an extreme as a decoder rebuilds it: values, the oldest value's tag,
// and count as given.
template <class State>
State extreme_window(std::uint64_t window, std::uint64_t min_periods, std::uint64_t count,
                     std::initializer_list<double> values, std::uint64_t front_tag) {
  // Starts from State::empty, then sets count directly, so it need not match the values. rebuild
  // is called only after every value is in. In the RollingMax golden case, values {5, 7, 6} with
  // front tag 10 give position tags 10, 11, 12 and candidate tags 11, 12 in the expected bytes.
  State s = State::empty(window, min_periods);
  s.count = count;
  for (double v : values) s.values.push_back(v);
  s.rebuild(front_tag);
  return s;
}

// Takes the operator by value, inserts the one entry and returns the copy. A false result from
// insert is recorded as a test failure.
template <class Op>
Op with_entry(Op op, std::string name, typename Op::InnerState state) {
  EXPECT_TRUE(op.rolling_window.insert(std::move(name), std::move(state)));
  return op;
}

// One operator of each layout family with one instrument, and its bytes written out
// from the layout tables. `flags` are the offsets of its bool bytes.
struct Golden {
  const char* name;
  const OperatorKind* kind;
  // The bytes that encode_operator_state wrote for the operator built in the case.
  Bytes actual;
  // The bytes written out by hand, field by field; the tests below decode, truncate and corrupt
  // these.
  Bytes expected;
  // Empty for layouts without bool bytes; BoolBytesOtherThanZeroOrOneFail then has nothing to
  // corrupt for that case.
  std::vector<std::size_t> flags;
};

// Builds a fresh vector on every call, so each test may change its own copy of the bytes freely.
std::vector<Golden> golden_cases() {
  std::vector<Golden> cases;

  // The 25 bytes of a ForwardFill whose one instrument "A" holds 1.5.
  cases.push_back({"ForwardFill", &kind_of<ForwardFill>(),
                   encode_via_table(with_entry(ForwardFill{}, "A", {1.5})),
                   {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
                   {}});

  // The expected bytes hold -0.0 with its sign, so the encoder writes the double's own bits and
  // does not normalise the sign of zero.
  cases.push_back({"CumulativeProduct", &kind_of<CumulativeProduct>(),
                   encode_via_table(with_entry(CumulativeProduct{}, "B", {-0.0})),
                   ByteBuilder().u64(1).text("B").f64(-0.0).bytes(), {}});

  // The state's two doubles are written in the order they are given: the sum, then the small
  // second term.
  cases.push_back({"CumulativeSum", &kind_of<CumulativeSum>(),
                   encode_via_table(with_entry(CumulativeSum{}, "C", {2.5, -1e-16})),
                   ByteBuilder().u64(1).text("C").f64(2.5).f64(-1e-16).bytes(), {}});

  // The operator's periods (2) come first, then the map. Each entry holds the name, the state's
  // limit 3 and the queue as a count followed by its values oldest first; the NaN is kept as a
  // value.
  cases.push_back({"Shift", &kind_of<Shift>(),
                   encode_via_table(with_entry(Shift(2), "S", {3, ring<double>({kNaN, 4.0})})),
                   ByteBuilder().u64(2).u64(1).text("S").u64(3).u64(2).f64(kNaN).f64(4.0).bytes(), {}});

  {
    // Encoded as the two leading u64s, the operator's bool byte, the map, and then two trailing
    // u64s: the 5 given here, followed by calc_count.
    RollingMeanSum op(3, 2, true, 5);
    // Set to 7 so that it shows up as the last u64 of the bytes, where it can be told apart from
    // the 5.
    op.calc_count = 7;
    ByteBuilder b;
    b.u64(3).u64(2);
    // The operator's bool byte comes right after its two leading u64s, at offset 16.
    const std::size_t op_flag = b.size();
    b.u8(1).u64(1).text("A").u64(3).u64(2).u64(2).u64(2).f64(1.5).f64(2.5).f64(4.0);
    // The state's bool byte follows its window, min_periods, count, queue and the double 4.0, and
    // comes before the two small doubles.
    const std::size_t state_flag = b.size();
    b.u8(1).f64(1e-17).f64(-2e-17).u64(5).u64(7);
    cases.push_back({"RollingMeanSum", &kind_of<RollingMeanSum>(),
                     encode_via_table(with_entry(op, "A", {3, 2, 2, ring<double>({1.5, 2.5}), 4.0, true, 1e-17, -2e-17})),
                     b.bytes(), {op_flag, state_flag}});
  }

  // The expected bytes show candidate tags 11 and 12 only: 5 at tag 10 is older than the larger 7,
  // so it is not a candidate of the max window.
  cases.push_back(
      {"RollingMax", &kind_of<RollingMax>(),
       encode_via_table(with_entry(RollingMax(4, 1), "M",
                                   RollingMax::InnerState{extreme_window<RollingMax::InnerState::Blocked>(4, 1, 3, {5, 7, 6}, 10)})),
       ByteBuilder().u64(4).u64(1).u64(1).text("M").u64(4).u64(1).u64(3)
           .u64(3).f64(5).f64(7).f64(6).u64(3).u64(10).u64(11).u64(12).u64(2).u64(11).u64(12).bytes(),
       {}});

  {
    // An expanding extreme writes min_periods 0 and ends its bytes, after the map, with two single
    // bytes: obs_count and then the 4 passed here.
    ExpandingMin op(4);
    op.obs_count = 200;  // any byte reads back as itself
    cases.push_back({"ExpandingMin", &kind_of<ExpandingMin>(),
                     encode_via_table(with_entry(op, "E", extreme_window<ExpandingMin::InnerState>(4, 0, 1, {2.0}, 0))),
                     ByteBuilder().u64(4).u64(0).u64(1).text("E").u64(4).u64(0).u64(1)
                         .u64(1).f64(2.0).u64(1).u64(0).u64(1).u64(0).u8(200).u8(4).bytes(),
                     {}});
  }

  // ddof is a signed byte (-1 here) written after window and min_periods, and again inside each
  // state.
  cases.push_back({"RollingVar", &kind_of<RollingVar>(),
                   encode_via_table(with_entry(RollingVar(5, 2, -1), "V",
                                               {5, 2, -1, ring<double>({1, 2}), 2, 1.5, 0.5, 1e-17, 0.0})),
                   ByteBuilder().u64(5).u64(2).i8(-1).u64(1).text("V").u64(5).u64(2).i8(-1)
                       .u64(2).f64(1).f64(2).u64(2).f64(1.5).f64(0.5).f64(1e-17).f64(0.0).bytes(),
                   {}});

  {
    // Like the mean-sum layout, the operator's 3 and its calc_count of 4 are written as the two
    // u64s after the map.
    RollingStd op(5, 2, 1, 3);
    op.calc_count = 4;
    cases.push_back({"RollingStd", &kind_of<RollingStd>(),
                     encode_via_table(with_entry(op, "D", {5, 2, 1, ring<double>({3}), 1, 3.0, 0.0, 0.0, 1e-18})),
                     ByteBuilder().u64(5).u64(2).i8(1).u64(1).text("D").u64(5).u64(2).i8(1)
                         .u64(1).f64(3).u64(1).f64(3.0).f64(0.0).f64(0.0).f64(1e-18).u64(3).u64(4).bytes(),
                     {}});
  }

  // The queue holds pairs: a count of 2, then four doubles written pair by pair. The NaN in the
  // first pair is stored as it is.
  cases.push_back({"RollingCov", &kind_of<RollingCov>(),
                   encode_via_table(with_entry(RollingCov(3, 1, 0), "P",
                                               {3, 1, 0, ring<ValuePair>({{1, 2}, {kNaN, 3}}), 1, 1.0, 2.0, 0.0,
                                                0.1, 0.2, 0.3, 0.4})),
                   ByteBuilder().u64(3).u64(1).i8(0).u64(1).text("P").u64(3).u64(1).i8(0)
                       .u64(2).f64(1).f64(2).f64(kNaN).f64(3).u64(1)
                       .f64(1.0).f64(2.0).f64(0.0).f64(0.1).f64(0.2).f64(0.3).f64(0.4).bytes(),
                   {}});

  // Its state has one more double than the covariance state, written before the last four.
  cases.push_back({"RollingCorr", &kind_of<RollingCorr>(),
                   encode_via_table(with_entry(RollingCorr(3, 1, 1), "Q",
                                               {3, 1, 1, ring<ValuePair>({{4, 5}}), 1, 4.0, 5.0, 0.0, 0.0, 0.0,
                                                0.1, 0.2, 0.3, 0.4})),
                   ByteBuilder().u64(3).u64(1).i8(1).u64(1).text("Q").u64(3).u64(1).i8(1)
                       .u64(1).f64(4).f64(5).u64(1)
                       .f64(4.0).f64(5.0).f64(0.0).f64(0.0).f64(0.0).f64(0.1).f64(0.2).f64(0.3).f64(0.4).bytes(),
                   {}});

  // Skew and kurtosis states carry no ddof byte: window and min_periods are followed directly by
  // the map.
  cases.push_back({"RollingSkew", &kind_of<RollingSkew>(),
                   encode_via_table(with_entry(RollingSkew(4, 3), "K",
                                               {4, 3, ring<double>({1, 2, 3}), 3, 6, 14, 36, 1, 2, 3, 4, 5, 6})),
                   ByteBuilder().u64(4).u64(3).u64(1).text("K").u64(4).u64(3).u64(3).f64(1).f64(2).f64(3).u64(3)
                       .f64(6).f64(14).f64(36).f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).bytes(),
                   {}});

  cases.push_back({"RollingKurt", &kind_of<RollingKurt>(),
                   encode_via_table(with_entry(RollingKurt(4, 4), "U",
                                               {4, 4, ring<double>({2}), 1, 2, 4, 8, 16, 1, 2, 3, 4, 5, 6, 7, 8})),
                   ByteBuilder().u64(4).u64(4).u64(1).text("U").u64(4).u64(4).u64(1).f64(2).u64(1)
                       .f64(2).f64(4).f64(8).f64(16).f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).f64(7).f64(8).bytes(),
                   {}});

  {
    // The sorted set is filled separately with the finite values only; the NaN stays in the queue
    // alone. The method Lowest is written as a u32 of value 2.
    RollingRankState state{5, 2, ring<double>({3.0, kNaN, 1.0}), 2, RankMethod::Lowest, 0.0, 1.0, {}, {}};
    // The set is filled 3.0 then 1.0, yet the bytes list 1.0, 3.0, so the set is written in
    // ascending order.
    for (double v : {3.0, 1.0}) static_cast<void>(state.sorted.insert(v));
    cases.push_back({"RollingRank", &kind_of<RollingRank>(),
                     encode_via_table(with_entry(RollingRank(5, 2), "N", std::move(state))),
                     ByteBuilder().u64(5).u64(2).u64(1).text("N").u64(5).u64(2)
                         .u64(3).f64(3.0).f64(kNaN).f64(1.0).u64(2).u32(2).f64(0.0).f64(1.0)
                         .u64(2).f64(1.0).f64(3.0).bytes(),
                     {}});
  }

  {
    // Here the state's bool byte follows its four leading fields, and the operator's own bool byte
    // is the very last byte, after the map.
    ByteBuilder b;
    b.u64(6).u64(2).u64(1).text("R").u64(6).u64(2).u64(1).f64(1).f64(2).f64(4).f64(2);
    const std::size_t state_flag = b.size();
    b.u8(1).f64(0.1).f64(0.2).f64(0.3).f64(0.4);
    const std::size_t op_flag = b.size();
    b.u8(1);
    cases.push_back({"RollingSingleVariateRegressor", &kind_of<RollingSingleVariateRegressor>(),
                     encode_via_table(with_entry(RollingSingleVariateRegressor(6, 2, true), "R",
                                                 {6, 2, ring<ValuePair>({{1, 2}}), 4, 2, true, 0.1, 0.2, 0.3, 0.4})),
                     b.bytes(), {state_flag, op_flag}});
  }
  // The cases are returned in layout-family order; the tests below that look a case up by name
  // depend on these exact names.
  return cases;
}

TEST(OperatorEncoding, EveryLayoutFamilyMatchesItsGoldenBytes) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    // The encoder's output must equal the hand-written layout byte for byte.
    EXPECT_EQ(c.actual, c.expected);
    // Decoding and encoding again gives the same bytes; bytes after the end are ignored.
    EXPECT_EQ(reencode(*c.kind, c.expected), c.expected);
    // Three stray bytes are appended. Re-encoding gives back the unpadded bytes, so the decoder
    // stops at the end of its layout and ignores the rest.
    Bytes padded = c.expected;
    padded.insert(padded.end(), {0xAB, 0xCD, 0x02});
    EXPECT_EQ(reencode(*c.kind, padded), c.expected);
  }
}

// Every strict prefix, the empty one included, must fail. The rfind(..., 0) == 0 check tests only
// that the message starts with the given text.
TEST(OperatorEncoding, EveryTruncationFailsAsEndOfInput) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
      try {
        static_cast<void>(decode_operator_state(*c.kind, std::span(c.expected).first(n)));
        // Reached only when a prefix decoded without throwing.
        ADD_FAILURE() << "a prefix of " << n << " bytes decoded";
      } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("operation failed: unexpected end of input", 0), 0u) << e.what();
      }
    }
  }
}

// Cases without flags are skipped. For each flag, the value 2 must fail with its offset in the
// message, and 0 must decode; the original byte was 1.
TEST(OperatorEncoding, BoolBytesOtherThanZeroOrOneFail) {
  for (const Golden& c : golden_cases()) {
    for (std::size_t offset : c.flags) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      Bytes corrupt = c.expected;
      corrupt[offset] = 2;
      EXPECT_FAILURE(DecodeError, decode_operator_state(*c.kind, corrupt),
                     "operation failed: invalid bool: 2 at offset " + std::to_string(offset));
      corrupt[offset] = 0;
      EXPECT_NO_THROW(decode_operator_state(*c.kind, corrupt));
    }
  }
}

TEST(OperatorEncoding, RankMethodIndexesBeyondTheLastVariantFail) {
  // The method's index sits after the window, min_periods, count, values and count of
  // the one state "N" of the golden rank bytes.
  const std::size_t at = 8 + 8 + 8 + 9 + 8 + 8 + 8 + 24 + 8;
  // at works out to 89. Only the RollingRank case is checked; the other cases are skipped.
  for (const Golden& c : golden_cases()) {
    if (std::string_view(c.name) != "RollingRank") continue;
    Bytes bytes = c.expected;
    // Finding the 2 at the first of the u32's four bytes shows it is written low byte first, so
    // only that byte is changed below.
    ASSERT_EQ(bytes[at], 2);  // Lowest
    for (std::uint8_t index : {0, 1}) {
      bytes[at] = index;
      EXPECT_NO_THROW(decode_operator_state(*c.kind, bytes));
    }
    // The message gives the range 0 to 2, so three method variants are accepted.
    bytes[at] = 3;
    EXPECT_FAILURE(DecodeError, decode_operator_state(*c.kind, bytes),
                   "operation failed: invalid value: variant index 3, expected 0 to 2 at offset " + std::to_string(at));
  }
}

TEST(OperatorEncoding, EmptyOperatorsHaveTheirFixedSizes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t expected;
  };
  // Worked sizes: 8 is the entry count alone. Shift adds periods (16). Two u64 parameters give 24,
  // and a ddof or bool byte makes 25. The expanding extremes add two trailing bytes (26). Mean-sum
  // and std add a byte and two trailing u64s (8+8+1+8+8+8 = 41).
  const Case cases[] = {
      {"ForwardFill", encode_via_table(ForwardFill{}).size(), 8},
      {"CumulativeSum", encode_via_table(CumulativeSum{}).size(), 8},
      {"CumulativeProduct", encode_via_table(CumulativeProduct{}).size(), 8},
      {"Shift", encode_via_table(Shift{}).size(), 16},
      {"RollingMax", encode_via_table(RollingMax{}).size(), 24},
      {"RollingMin", encode_via_table(RollingMin{}).size(), 24},
      {"RollingArgMax", encode_via_table(RollingArgMax{}).size(), 24},
      {"RollingArgMin", encode_via_table(RollingArgMin{}).size(), 24},
      {"RollingSkew", encode_via_table(RollingSkew{}).size(), 24},
      {"RollingKurt", encode_via_table(RollingKurt{}).size(), 24},
      {"RollingRank", encode_via_table(RollingRank{}).size(), 24},
      {"RollingVar", encode_via_table(RollingVar{}).size(), 25},
      {"RollingCov", encode_via_table(RollingCov{}).size(), 25},
      {"RollingCorr", encode_via_table(RollingCorr{}).size(), 25},
      {"RollingSingleVariateRegressor", encode_via_table(RollingSingleVariateRegressor{}).size(), 25},
      {"ExpandingMax", encode_via_table(ExpandingMax{}).size(), 26},
      {"ExpandingMin", encode_via_table(ExpandingMin{}).size(), 26},
      {"RollingMeanSum", encode_via_table(RollingMeanSum{}).size(), 41},
      {"RollingStd", encode_via_table(RollingStd{}).size(), 41},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

TEST(OperatorEncoding, TypesOfOneLayoutReadEachOthersBytes) {
  const std::vector<Golden> cases = golden_cases();
  // Gives empty bytes for an unknown name, which makes the re-encode check below fail visibly.
  auto bytes_of = [&](std::string_view name) {
    for (const Golden& c : cases) {
      if (c.name == name) return c.expected;
    }
    return Bytes{};
  };
  struct Case {
    const char* source;
    const OperatorKind* other;
  };
  // A max window's candidates are not a min window's: RollingMax bytes read as
  // RollingMin fail (ExtremeWindowsRefuseTagsTheirValuesDoNotGive).
  const Case pairs[] = {
      {"RollingMax", &kind_of<RollingArgMax>()},
      {"ExpandingMin", &kind_of<ExpandingMax>()},
      {"ForwardFill", &kind_of<CumulativeProduct>()},
  };
  // Bytes from one type, decoded as the other type named in the pair, must encode back unchanged.
  for (const Case& c : pairs) {
    SCOPED_TRACE(std::string(c.source) + " as " + std::string(c.other->id->name));
    const Bytes bytes = bytes_of(c.source);
    EXPECT_EQ(reencode(*c.other, bytes), bytes);
  }
}

TEST(OperatorEncoding, MapsKeepTheirOrderAndALaterDuplicateNameWins) {
  ForwardFill op;
  // Names are inserted x, y, z. Both the decoded map's iteration and its encoding must keep that
  // order.
  for (const char* name : {"x", "y", "z"}) ASSERT_TRUE(op.rolling_window.insert(name, {1.0}));
  const Bytes bytes = encode_via_table(op);
  OperatorStates decoded = decode_operator_state(kind_of<ForwardFill>(), bytes);
  std::vector<std::string> order;
  decoded.state->as_any<ForwardFill>()->rolling_window.for_each_entry(
      [&](const std::string& name, const ForwardFillState&) { order.push_back(name); });
  EXPECT_EQ(order, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(encode_operator_state(kind_of<ForwardFill>(), *decoded.state), bytes);

  // The count is 3, and "A" appears at the first and third entries. The decoded map holds two
  // entries, and "A" takes the later value, 3.
  const Bytes duplicates = ByteBuilder().u64(3).text("A").f64(1).text("B").f64(2).text("A").f64(3).bytes();
  decoded = decode_operator_state(kind_of<ForwardFill>(), duplicates);
  const auto& states = decoded.state->as_any<ForwardFill>()->rolling_window;
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at("A").last, 3.0);
  EXPECT_EQ(states.at("B").last, 2.0);
}

TEST(OperatorEncoding, DecoderFaultsInOperatorBytes) {
  struct Case {
    const char* name;
    const OperatorKind* kind;
    Bytes bytes;
    std::string message;
  };
  // Worked offsets: the UTF-8 fault is byte 2 of the text at 8 + 8, hence 18. The Shift queue
  // count sits at 8+8+9+8 = 33, and its 8 bytes put the check at 41. The ddof byte ends at 17,
  // where the map's count is missing. The huge counts are refused before any element is read.
  const Case cases[] = {
      {"instrument name that is not UTF-8", &kind_of<ForwardFill>(),
       ByteBuilder().u64(1).text("ok\xFF").f64(1).bytes(),
       "invalid UTF-8: byte 2 of a text of 3 bytes at offset 18"},
      {"entry count of 2^40", &kind_of<CumulativeSum>(), ByteBuilder().u64(std::uint64_t{1} << 40).u64(0).bytes(),
       "unexpected end of input: 1099511627776 elements of at least 24 bytes each cannot fit in the 8 bytes left "
       "at offset 8"},
      {"queue count of 2^40", &kind_of<Shift>(),
       ByteBuilder().u64(1).u64(1).text("S").u64(2).u64(std::uint64_t{1} << 40).f64(1).bytes(),
       "unexpected end of input: 1099511627776 elements of at least 8 bytes each cannot fit in the 8 bytes left "
       "at offset 41"},
      {"ddof byte 0xFF reads as -1, then the map is missing", &kind_of<RollingVar>(),
       ByteBuilder().u64(1).u64(1).u8(0xFF).bytes(), "unexpected end of input: 8 bytes needed, 0 left at offset 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILURE(DecodeError, decode_operator_state(*c.kind, c.bytes), "operation failed: " + c.message);
  }
  // The same leading bytes followed by an empty map decode, and 0xFF is read as ddof -1.
  OperatorStates var = decode_operator_state(kind_of<RollingVar>(), ByteBuilder().u64(1).u64(1).u8(0xFF).u64(0).bytes());
  EXPECT_EQ(var.state->as_any<RollingVar>()->ddof, -1);
}

// Encoding an operator through the entry of a different type throws instead of writing bytes.
TEST(OperatorEncoding, EncodingChecksTheOperatorsType) {
  const RollingMin min(3, 1);
  EXPECT_THROW(encode_operator_state(kind_of<RollingMax>(), min), MissingValueFailure);
  const RollingCov cov(3, 1, 0);
  EXPECT_THROW(encode_operator_state(kind_of<RollingCorr>(), cov), MissingValueFailure);
}

TEST(OperatorEncoding, ARestoredExtremeWhoseCandidateLiesOutsideItsWindowFailsToDecode) {
  // Regression: a corrupt but decodable candidate tag made the next update read past
  // the window's values; the decoder refuses it.
  const Bytes bytes = ByteBuilder().u64(3).u64(1).u64(1).text("M").u64(3).u64(1).u64(2)
                          .u64(2).f64(5).f64(1).u64(2).u64(0).u64(1).u64(1).u64(7).bytes();
  // Offset 113 is the single candidate tag: the state starts at 33, and 24 bytes of header and a
  // value count take it to 65. Two values bring it to 81, a tag count to 89, two position tags to
  // 105, and the candidate count to 113.
  EXPECT_FAILURE(DecodeError, decode_operator_state(kind_of<RollingMax>(), bytes),
                 "operation failed: index out of bounds: the len is 2 but the index is 7 at offset 113");
}

// The bytes of a RollingMax(window, 1) or an ExpandingMin(window) holding one state
// (window, min_periods, count, values, position tags, candidate tags). With n values,
// the state starts at offset 33, its position tags' count at 65 + 8n, the first tag at
// 73 + 8n, the candidates' count at 73 + 16n and their first tag at 81 + 16n.
Bytes one_extreme_window(bool expanding, std::uint64_t window, std::initializer_list<double> values,
                         std::initializer_list<std::uint64_t> positions, std::initializer_list<std::uint64_t> candidates) {
  ByteBuilder b;
  // Rolling windows here always have min_periods 1 and expanding ones 0, matching the golden
  // cases.
  const std::uint64_t min_periods = expanding ? 0 : 1;
  b.u64(window).u64(min_periods).u64(1).text(expanding ? "E" : "M").u64(window).u64(min_periods);
  std::uint64_t count = 0;
  // The count written is that of the finite values, so NaN and infinities do not count.
  for (double v : values) count += std::isfinite(v) ? 1 : 0;
  b.u64(count).u64(values.size());
  for (double v : values) b.f64(v);
  b.u64(positions.size());
  for (std::uint64_t t : positions) b.u64(t);
  b.u64(candidates.size());
  for (std::uint64_t t : candidates) b.u64(t);
  // Expanding layouts end with obs_count 0 and the window as a single byte.
  if (expanding) b.u8(0).u8(static_cast<std::uint8_t>(window));
  return b.bytes();
}

TEST(OperatorEncoding, ExtremeWindowsRefuseTagsTheirValuesDoNotGive) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    const OperatorKind* kind;
    Bytes bytes;
    std::string message;
  };
  // The same bytes as the RollingMax golden case.
  const Bytes golden_max = ByteBuilder().u64(4).u64(1).u64(1).text("M").u64(4).u64(1).u64(3)
                               .u64(3).f64(5).f64(7).f64(6).u64(3).u64(10).u64(11).u64(12).u64(2).u64(11).u64(12).bytes();
  // Worked with the layout above: for three values, the candidates' count is at 121 and the first
  // candidate tag at 129. Each message names the offset of the field that breaks the rule.
  const Case cases[] = {
      {"fewer position tags than values", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7}, {0}, {1}),
       "invalid value: 1 position tags for 2 values at offset 81"},
      {"a position tag that skips one", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7, 6}, {0, 2, 0}, {1, 2}),
       "invalid value: position tag 2 after 0, expected 1 at offset 105"},
      {"tags that pass the window instead of going back to 0", &kind_of<RollingMax>(),
       one_extreme_window(false, 3, {5, 7, 6}, {1, 2, 3}, {2, 3}),
       "invalid value: position tag 3 after 2, expected 0 at offset 113"},
      {"an empty window with a candidate", &kind_of<RollingMax>(), one_extreme_window(false, 3, {}, {}, {0}),
       "index out of bounds: the len is 0 but the index is 0 at offset 81"},
      {"a value that is no candidate", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7, 6}, {0, 1, 2}, {0, 2}),
       "invalid value: candidate tag 0, the values give 1 at offset 129"},
      {"a candidate missing", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7, 6}, {0, 1, 2}, {1}),
       "invalid value: 1 candidate tags where the values give 2 at offset 121"},
      {"a candidate too many", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7, 6}, {0, 1, 2}, {1, 2, 2}),
       "invalid value: 3 candidate tags where the values give 2 at offset 121"},
      {"candidates newest first", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 7, 6}, {0, 1, 2}, {2, 1}),
       "invalid value: candidate tag 2, the values give 1 at offset 129"},
      {"an older tie kept", &kind_of<RollingMax>(), one_extreme_window(false, 3, {5, 5}, {0, 1}, {0, 1}),
       "invalid value: candidate tag 0, the values give 1 at offset 113"},
      {"a NaN kept before a finite value", &kind_of<RollingMax>(), one_extreme_window(false, 3, {kNaN, 1}, {0, 1}, {0, 1}),
       "invalid value: candidate tag 0, the values give 1 at offset 113"},
      {"the far end kept before a NaN, whose key ties it", &kind_of<RollingMax>(),
       one_extreme_window(false, 3, {-kLargest, kNaN}, {0, 1}, {0, 1}),
       "invalid value: candidate tag 0, the values give 1 at offset 113"},
      {"a max window read as a min window", &kind_of<RollingMin>(), golden_max,
       "invalid value: candidate tag 11, the values give 10 at offset 129"},
      {"an expanding segment without its newest value", &kind_of<ExpandingMin>(),
       one_extreme_window(true, 4, {2, 1, 3}, {0, 1, 2}, {1}),
       "invalid value: 1 candidate tags where the values give 2 at offset 121"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAILURE(DecodeError, decode_operator_state(*c.kind, c.bytes), "operation failed: " + c.message);
  }
}

// Tags that go back to 0 at the window, and windows holding more values than the window
// (only bytes give a rolling window that; an expanding segment gets it from a name
// listed twice in a tick), decode and are written back unchanged.
TEST(OperatorEncoding, ExtremeWindowsWithWrappingAndRepeatingTagsReadBackUnchanged) {
  struct Case {
    const char* name;
    const OperatorKind* kind;
    Bytes bytes;
  };
  // Each case must decode and write back exactly the bytes it was given.
  const Case cases[] = {
      {"tags that go back to 0", &kind_of<RollingMin>(), one_extreme_window(false, 3, {4, 1, 2}, {2, 0, 1}, {0, 1})},
      {"more values than the window", &kind_of<RollingArgMax>(),
       one_extreme_window(false, 2, {3, 1, kNaN}, {1, 0, 1}, {1, 0, 1})},
      {"an expanding segment past its reset_freq", &kind_of<ExpandingMax>(),
       one_extreme_window(true, 2, {1, 2, 3, 3}, {0, 1, 0, 1}, {1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reencode(*c.kind, c.bytes), c.bytes);
  }
}

// ---- Continuation after a round trip ---------------------------------------------------------

using testing::StreamingType;
using testing::streaming_types;

// Kinds in the state2 slot take the tick's second input y as well; the others ignore it.
ValueVector step(OperatorStates& ops, const testing::Tick& tick) {
  return ops.state ? ops.state->compute(tick.list, tick.x) : ops.state2->compute(tick.list, tick.x, tick.y);
}

using testing::settled_encoding;

// Compares raw bytes, so matching NaN bits count as equal while 0.0 and -0.0 do not. Empty vectors
// are equal without calling memcmp.
bool bitwise_equal(const ValueVector& a, const ValueVector& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(OperatorEncoding, EveryStreamingTypeContinuesBitForBitAfterARoundTrip) {
  for (const StreamingType& t : streaming_types()) {
    const OperatorKind& kind = *operator_kind_for(t.type.tag());
    for (unsigned seed : {3u, 17u}) {
      SCOPED_TRACE(std::string(t.name) + " seed " + std::to_string(seed));
      testing::StreamOptions options;
      options.seed = seed;
      options.ticks = 160;
      // Seed 17 draws from only 5 distinct values, so equal values occur; seed 3 leaves them
      // unrestricted.
      options.distinct_values = seed == 17 ? 5 : 0;  // ties for the rank and the extremes
      // Only two-input kinds get a second input stream.
      options.second_input = kind.slot == OperatorSlot::state2;
      const std::vector<testing::Tick> ticks = testing::random_stream(options);
      try {
        OperatorStates original = kind.make(t.type);
        // The stream is cut after 97 of its 160 ticks, so the state is saved while windows are
        // partly full.
        const std::size_t cut = 97;
        for (std::size_t i = 0; i < cut; ++i) static_cast<void>(step(original, ticks[i]));
        const Bytes saved = settled_encoding(kind, original);
        OperatorStates restored = decode_operator_state(kind, saved);
        // The decoded state, once settled, must encode to the saved bytes before any further tick.
        ASSERT_EQ(settled_encoding(kind, restored), saved);
        for (std::size_t i = cut; i < ticks.size(); ++i) {
          // The restored operator is stepped before the original on each tick, and every output
          // must match bit for bit.
          ASSERT_TRUE(bitwise_equal(step(restored, ticks[i]), step(original, ticks[i]))) << "tick " << i;
        }
        // After the remaining ticks, both operators must also hold the same saved state.
        EXPECT_EQ(settled_encoding(kind, restored), settled_encoding(kind, original));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace tarq
