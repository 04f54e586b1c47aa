/*
 * Checks the element-wise kernels by running small tables of cases. Each case defers its kernel
 * call in a lambda and names itself. The loop then runs it under that name and compares the output
 * with SameValues, which is bit-exact except that any two NaNs match. A separate test inspects the
 * sign bit of a NaN that SameValues cannot see. The last table checks that mismatched input
 * lengths raise Failure, and each kernel's exact message is pinned.
 */
#include "tarq/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "expect_failure.hpp"
#include "tarq/failure.hpp"

namespace tarq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using V = std::vector<double>;

// Element-wise identity: any NaN matches any NaN, every other value must have the same
// bits (so +0.0 and -0.0 differ).
::testing::AssertionResult SameValues(std::span<const double> actual, std::span<const double> expected) {
  // Lengths are compared before any element is read, so a short result fails with a length message
  // rather than an index past the end. Two empty spans pass at once.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "length " << actual.size() << ", expected " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const bool both_nan = std::isnan(actual[i]) && std::isnan(expected[i]);
    // Comparing the 64-bit patterns instead of using == is what lets the "abs" case prove that
    // -0.0 became +0.0, and lets "div other divisors" prove that 1 / -inf gives -0.0.
    if (!both_nan &&
        std::bit_cast<std::uint64_t>(actual[i]) != std::bit_cast<std::uint64_t>(expected[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << actual[i] << ", expected " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// One row of the value table: a label for the trace, the deferred kernel call and the values it
// must produce.
struct KernelCase {
  const char* name;
  std::function<ValueVector()> run;
  V expected;
};

TEST(Kernels, ProduceExpectedValues) {
  // Used by the csstd cases. With {1, inf, 3}, only 1 and 3 are finite, so the mean is 2 and the
  // sample deviation is sqrt((1 + 1) / 1) = sqrt(2), giving -1/r2 and 1/r2. With {-1e200, 1e200,
  // 1, 3}, the sum of squares kept is 0 + 4, divided by 3, so the deviation is sqrt(4/3).
  const double r2 = std::sqrt(2.0);
  const double s43 = std::sqrt(4.0 / 3.0);
  const std::vector<KernelCase> cases = {
      // Arithmetic follows IEEE-754.
      {"add", [] { return kernel_add(V{1, 2, kInf}, V{3, 4.5, -kInf}); }, {4, 6.5, kNaN}},
      {"add empty", [] { return kernel_add(V{}, V{}); }, {}},
      {"sub", [] { return kernel_sub(V{5, 1, kNaN}, V{2, 4, 1}); }, {3, -3, kNaN}},
      {"mul", [] { return kernel_mul(V{2, -3, 0}, V{4, 0.5, kInf}); }, {8, -1.5, kNaN}},
      {"div near-zero divisors",
       [] { return kernel_div(V{1, 1, 1, 1}, V{0.0, -0.0, 5e-9, 1e-8}); },
       {kNaN, kNaN, kNaN, 1e8}},
      {"div other divisors",
       [] { return kernel_div(V{1, 1, 6, -1e-9}, V{kNaN, -kInf, -3, 1e-8}); },
       {kNaN, -0.0, -2, -0.1}},

      // Comparisons over the shorter length; NaN compares false.
      {"gt shorter", [] { return kernel_gt(V{1, 5, 3}, V{2, 4}); }, {0, 1}},
      {"ge", [] { return kernel_ge(V{1, 2, kNaN}, V{1, 3, 0}); }, {1, 0, 0}},
      {"lt", [] { return kernel_lt(V{1, 5}, V{2, 4, 9}); }, {1, 0}},
      {"le", [] { return kernel_le(V{1, 2, kNaN}, V{1, 1, kNaN}); }, {1, 0, 0}},
      {"eq NaN", [] { return kernel_eq(V{kNaN}, V{kNaN}); }, {0}},
      {"ne NaN", [] { return kernel_ne(V{kNaN}, V{kNaN}); }, {1}},
      {"eq signed zeros", [] { return kernel_eq(V{0.0, 1}, V{-0.0, 2}); }, {1, 0}},
      {"ne signed zeros", [] { return kernel_ne(V{0.0, 1}, V{-0.0, 2}); }, {0, 1}},
      {"and", [] { return kernel_and(V{1.0, 2.0, 1.0}, V{1.0, 1.0, kNaN}); }, {1, 0, 0}},
      {"or", [] { return kernel_or(V{0.0, 2.0, kNaN}, V{1.0, 0.5, 1.0}); }, {1, 0, 1}},
      {"fillna", [] { return kernel_fillna(V{kNaN, kInf, -kInf, 3}, V{7, 8, 9, 10}); },
       {7, 8, 9, 3}},
      {"fillna shorter", [] { return kernel_fillna(V{kNaN, 2, kNaN}, V{7, 8}); }, {7, 2}},

      // Unary mathematics.
      {"log", [] { return kernel_log(V{1, 0, -1, kInf}); }, {0, -kInf, kNaN, kInf}},
      {"abs", [] { return kernel_abs(V{-0.0, -2, 3, -kInf}); }, {0.0, 2, 3, kInf}},
      {"sign", [] { return kernel_sign(V{-0.0, kNaN, 2, -3}); }, {0.0, 0.0, 1.0, -1.0}},
      {"pow 0", [] { return kernel_pow(V{kNaN, 2}, 0); }, {1.0, 1.0}},
      {"pow -1", [] { return kernel_pow(V{kNaN, 2}, -1); }, {kNaN, 0.5}},
      {"pow 3", [] { return kernel_pow(V{-2, 0.5}, 3); }, {-8, 0.125}},
      // 2^53 + 1 becomes the even double 2^53 before the power is taken.
      {"pow exponent rounded to double",
       [] { return kernel_pow(V{-1.0}, (std::int64_t{1} << 53) + 1); }, {1.0}},

      {"replace NaN", [] { return kernel_replace(V{kNaN, 1, kNaN}, kNaN, 0); }, {0, 1, 0}},
      {"replace zero", [] { return kernel_replace(V{0.0, -0.0, 1}, 0.0, 5); }, {5, 5, 1}},
      {"replace infinity",
       [] { return kernel_replace(V{kInf, -kInf, kNaN}, kInf, 1); }, {1, -kInf, kNaN}},

      // Selection.
      {"filter", [] { return kernel_filter(V{1, 2, 3}, V{0.5, 0.49, kNaN}, V{7, 8, 9}); },
       {1, 8, 9}},
      {"clip inside and outside",
       [] { return kernel_clip(V{-5, 0.5, 5}, V{0, 0, 0}, V{1, 1, 1}); }, {0, 0.5, 1}},
      {"clip crossed bounds",
       [] { return kernel_clip(V{5, -3, kNaN}, V{10, 10, 10}, V{0, 0, 0}); }, {0, 10, kNaN}},
      {"clip NaN bounds never apply",
       [] { return kernel_clip(V{5, -5}, V{kNaN, kNaN}, V{kNaN, kNaN}); }, {5, -5}},
      {"clip shortest", [] { return kernel_clip(V{5, 5, 5}, V{0, 0}, V{1, 1, 1}); }, {1, 1}},

      // Cross-sectional normalisations.
      {"csdemean", [] { return kernel_csdemean(V{1, kNaN, 3}); }, {-1, kNaN, 1}},
      {"csdemean infinity", [] { return kernel_csdemean(V{1, kInf, 3}); }, {-1, kInf, 1}},
      {"csdemean no finite", [] { return kernel_csdemean(V{kNaN, kNaN}); }, {kNaN, kNaN}},
      {"csdemean empty", [] { return kernel_csdemean(V{}); }, {}},
      // Plain sequential sum: 1e16 + 1 rounds back to 1e16, so the sum is 1, mean 0.25.
      {"csdemean sequential sum", [] { return kernel_csdemean(V{1e16, 1, -1e16, 1}); },
       {1e16 - 0.25, 0.75, -1e16 - 0.25, 0.75}},
      {"csstd", [] { return kernel_csstd(V{1, 2, 3}); }, {-1, 0, 1}},
      {"csstd equal values", [] { return kernel_csstd(V{4, 4, 4}); }, {kNaN, kNaN, kNaN}},
      {"csstd nearly equal values", [] { return kernel_csstd(V{1, 1 + 1e-9}); }, {kNaN, kNaN}},
      {"csstd one finite", [] { return kernel_csstd(V{1, kNaN}); }, {kNaN, kNaN}},
      {"csstd no finite", [] { return kernel_csstd(V{kNaN, -kInf}); }, {kNaN, kNaN}},
      {"csstd empty", [] { return kernel_csstd(V{}); }, {}},
      {"csstd infinity", [] { return kernel_csstd(V{1, kInf, 3}); }, {-1 / r2, kInf, 1 / r2}},
      // Mean 1; the two squared deviations that overflow are left out of the sum (4), but
      // the divisor stays n - 1 = 3.
      {"csstd overflowing deviations",
       [] { return kernel_csstd(V{-1e200, 1e200, 1, 3}); },
       {-1e200 / s43, 1e200 / s43, 0, 2 / s43}},
  };
  // EXPECT_TRUE rather than ASSERT_TRUE lets every row run, so one run reports all failing rows,
  // each labelled by its SCOPED_TRACE name.
  for (const KernelCase& c : cases) {
    // The trace is set before c.run() is called, which is why each kernel call is wrapped in a
    // lambda instead of being evaluated when the table is built.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameValues(c.run(), c.expected));
  }
}

// Every NaN equals every other NaN under SameValues, so the sign of a NaN result is checked here
// directly with std::signbit.
TEST(Kernels, AbsClearsTheSignBitOfNaN) {
  const ValueVector out = kernel_abs(V{-kNaN});
  // ASSERT stops the test before out[0] is read if the kernel returned nothing.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FALSE(std::signbit(out[0]));
}

struct FailureCase {
  const char* name;
  std::function<void()> run;
  // The whole expected message; the table relies on each kernel's wording being exact.
  std::string message;
};

TEST(Kernels, LengthChecksFailWithExactMessages) {
  // "2 1" are the lengths of the two inputs V{1, 2} and V{1}, in argument order. The "sub
  // reversed" row shows that the order is kept as 0 3. kernel_add's message carries no counts.
  const std::string counted = "Two vectors are not equal in length! 2 1";
  const std::vector<FailureCase> cases = {
      {"add", [] { kernel_add(V{1, 2}, V{1}); }, "Two vectors are not equal in length!"},
      {"sub", [] { kernel_sub(V{1, 2}, V{1}); }, counted},
      {"mul", [] { kernel_mul(V{1, 2}, V{1}); }, counted},
      {"div", [] { kernel_div(V{1, 2}, V{1}); }, counted},
      {"sub reversed", [] { kernel_sub(V{}, V{1, 2, 3}); },
       "Two vectors are not equal in length! 0 3"},
      {"ge", [] { kernel_ge(V{1, 5, 3}, V{2, 4}); }, "v1 v2 len not equal"},
      {"filter cond", [] { kernel_filter(V{1, 2}, V{1}, V{1, 2}); }, "v1 cond len not equal"},
      {"filter cond checked first", [] { kernel_filter(V{1, 2}, V{1}, V{1}); },
       "v1 cond len not equal"},
      {"filter other", [] { kernel_filter(V{1, 2}, V{1, 1}, V{1, 2, 3}); },
       "v2 cond len not equal"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must throw Failure with exactly c.message. The scoped trace names the row that
    // broke.
    EXPECT_FAILURE(Failure, c.run(), c.message);
  }
}

}  // namespace
}  // namespace tarq
