#include "tarq/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarq/failure.hpp"

namespace tarq {
namespace {

// Element i of the result is op(a[i], b[i]) for i < n. The result is sized up front
// and written by index so that the loop stays branch-free and vectorisable.
template <typename Op>
ValueVector zip(Span a, Span b, std::size_t n, Op op) {
  ValueVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
  return out;
}

template <typename Op>
ValueVector zip(Span a, Span b, Span c, std::size_t n, Op op) {
  ValueVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = op(a[i], b[i], c[i]);
  return out;
}

template <typename Op>
ValueVector map(Span x, Op op) {
  ValueVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = op(x[i]);
  return out;
}

// Runs over the shorter input; the surplus of the longer one is ignored.
template <typename Op>
ValueVector zip_shortest(Span a, Span b, Op op) {
  return zip(a, b, std::min(a.size(), b.size()), op);
}

// Requires equal lengths and fails with the fixed message otherwise.
template <typename Op>
ValueVector zip_equal(Span a, Span b, const char* message, Op op) {
  if (a.size() != b.size()) throw Failure(message);
  return zip(a, b, a.size(), op);
}

// Requires equal lengths; the failure message names both lengths.
template <typename Op>
ValueVector zip_equal_reporting(Span a, Span b, Op op) {
  if (a.size() != b.size()) {
    throw Failure("Two vectors are not equal in length! " + std::to_string(a.size()) + " " +
                  std::to_string(b.size()));
  }
  return zip(a, b, a.size(), op);
}

constexpr double truth(bool b) noexcept { return b ? 1.0 : 0.0; }

// Count and mean of the finite elements. The sum is plain addition in index order, so
// the mean is reproducible to the last bit.
struct FiniteMean {
  std::int32_t count;
  double mean;
};

FiniteMean finite_mean(Span x) {
  std::int32_t count = 0;
  double sum = 0.0;
  for (const double v : x) {
    if (is_finite(v)) {
      ++count;
      sum += v;
    }
  }
  return {count, count == 0 ? kNaN : sum / static_cast<double>(count)};
}

// Sample standard deviation of the finite elements around mean: the finite squared
// deviations are summed in index order and divided by count - 1.
double finite_deviation(Span x, FiniteMean m) {
  ValueVector squared(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - m.mean;
    squared[i] = d * d;
  }
  double ss = 0.0;
  bool any_finite = false;
  for (const double v : squared) {
    if (is_finite(v)) {
      ss += v;
      any_finite = true;
    }
  }
  if (!any_finite) ss = kNaN;
  const std::int32_t dof = m.count - 1;
  const double var = dof == 0 ? kNaN : ss / static_cast<double>(dof);
  return std::sqrt(var);
}

constexpr const char* kLengthMismatch = "Two vectors are not equal in length!";

}  // namespace

ValueVector kernel_add(Span a, Span b) {
  return zip_equal(a, b, kLengthMismatch, [](double x, double y) { return x + y; });
}

ValueVector kernel_sub(Span a, Span b) {
  return zip_equal_reporting(a, b, [](double x, double y) { return x - y; });
}

ValueVector kernel_mul(Span a, Span b) {
  return zip_equal_reporting(a, b, [](double x, double y) { return x * y; });
}

ValueVector kernel_div(Span a, Span b) {
  return zip_equal_reporting(a, b, [](double x, double y) {
    // The quotient is computed unconditionally so that the loop has no branch.
    const double q = x / y;
    return std::fabs(y) < kNearZero ? kNaN : q;
  });
}

ValueVector kernel_gt(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x > y); });
}

ValueVector kernel_ge(Span a, Span b) {
  return zip_equal(a, b, "v1 v2 len not equal", [](double x, double y) { return truth(x >= y); });
}

ValueVector kernel_lt(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x < y); });
}

ValueVector kernel_le(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x <= y); });
}

ValueVector kernel_eq(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x == y); });
}

ValueVector kernel_ne(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(!(x == y)); });
}

ValueVector kernel_and(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x == 1.0 && y == 1.0); });
}

ValueVector kernel_or(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double y) { return truth(x == 1.0 || y == 1.0); });
}

ValueVector kernel_fillna(Span a, Span b) {
  return zip_shortest(a, b, [](double x, double fill) { return is_finite(x) ? x : fill; });
}

ValueVector kernel_log(Span x) {
  return map(x, [](double v) { return std::log(v); });
}

ValueVector kernel_abs(Span x) {
  return map(x, [](double v) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffULL);
  });
}

ValueVector kernel_sign(Span x) {
  return map(x, [](double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); });
}

ValueVector kernel_csdemean(Span x) {
  const double mean = finite_mean(x).mean;
  return map(x, [mean](double v) { return v - mean; });
}

ValueVector kernel_csstd(Span x) {
  const FiniteMean m = finite_mean(x);
  const double s = finite_deviation(x, m);
  if (std::fabs(s) < kNearZero) return ValueVector(x.size(), kNaN);
  // A NaN s fails the test above and turns every element into NaN here.
  const double mean = m.mean;
  return map(x, [mean, s](double v) { return (v - mean) / s; });
}

ValueVector kernel_pow(Span x, std::int64_t n) {
  const double exponent = static_cast<double>(n);
  return map(x, [exponent](double v) { return std::pow(v, exponent); });
}

ValueVector kernel_replace(Span x, double to_replace, double value) {
  if (std::isnan(to_replace)) {
    return map(x, [value](double v) { return std::isnan(v) ? value : v; });
  }
  return map(x, [to_replace, value](double v) { return v == to_replace ? value : v; });
}

ValueVector kernel_filter(Span x, Span cond, Span other) {
  if (x.size() != cond.size()) throw Failure("v1 cond len not equal");
  if (other.size() != x.size()) throw Failure("v2 cond len not equal");
  return zip(x, cond, other, x.size(),
             [](double v, double c, double alt) { return c >= 0.5 ? v : alt; });
}

ValueVector kernel_clip(Span x, Span lower, Span upper) {
  const std::size_t n = std::min({x.size(), lower.size(), upper.size()});
  return zip(x, lower, upper, n, [](double v, double lo, double hi) {
    return v > hi ? hi : (v < lo ? lo : v);
  });
}

}  // namespace tarq
