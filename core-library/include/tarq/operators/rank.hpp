#pragma once
// Rolling rank: the rank of the newest value within each instrument's window, from an
// ordered list of the window's finite values.

#include <cstdint>
#include <tuple>

#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

// The tie rule of the output, written out as its index.
enum class RankMethod : std::uint32_t { Average = 0, Highest = 1, Lowest = 2 };

struct RollingRankState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  RankMethod method = RankMethod::Average;
  double first_index = 0.0;
  double last_index = 0.0;
  // The ordered list of the finite values (`sorted`) joins this state with the list.

  double update(double x);
};

class RollingRank final : public PerInstrumentOperator<RollingRank, RollingRankState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingRank"};

  RollingRank() = default;
  RollingRank(std::uint64_t window_, std::uint64_t minp_) : window(window_), minp(minp_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;

  static constexpr auto field_list() {
    return std::tuple{&RollingRank::window, &RollingRank::minp, &RollingRank::rolling_window};
  }

  RollingRankState new_inner() const {
    RollingRankState s;
    s.window = window;
    s.min_periods = minp;
    s.values = Ring<double>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
