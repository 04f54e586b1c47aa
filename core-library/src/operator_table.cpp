#include "tarq/operator_table.hpp"

#include <array>

#include "tarq/failure.hpp"
#include "tarq/operators/covariance.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/variance.hpp"

namespace tarq {

namespace {

template <class T, class... Args>
OperatorStates one_input(Args&&... args) {
  OperatorStates s;
  s.state = std::make_unique<T>(std::forward<Args>(args)...);
  return s;
}

template <class T, class... Args>
OperatorStates two_inputs(Args&&... args) {
  OperatorStates s;
  s.state2 = std::make_unique<T>(std::forward<Args>(args)...);
  return s;
}

// The window that a sampling operator keeps: the requested window in fed ticks.
std::uint64_t sampled_window(std::uint64_t window, std::uint64_t calc_freq) {
  if (calc_freq == 0) throw Failure("attempt to divide by zero");
  return window / calc_freq;
}

OperatorStates make_mean_sum(const NodeType& kind) {
  const auto& p = kind.get<WindowFreqPayload>();
  return one_input<RollingMeanSum>(sampled_window(p.window, p.calc_freq), p.min_periods,
                                   kind.tag() == NodeTag::rolling_mean, p.calc_freq);
}

template <class T>
OperatorStates make_windowed(const NodeType& kind) {
  const auto& p = kind.get<WindowPayload>();
  return one_input<T>(p.window, p.min_periods);
}

template <class T>
OperatorStates make_expanding(const NodeType& kind) {
  return one_input<T>(kind.get<ResetFreqPayload>().reset_freq);
}

OperatorStates make_var(const NodeType& kind) {
  const auto& p = kind.get<WindowDdofPayload>();
  return one_input<RollingVar>(p.window, p.min_periods, p.ddof);
}

OperatorStates make_std(const NodeType& kind) {
  const auto& p = kind.get<StdPayload>();
  return one_input<RollingStd>(sampled_window(p.window, p.calc_freq), p.min_periods, p.ddof, p.calc_freq);
}

template <class T>
OperatorStates make_pair_moment(const NodeType& kind) {
  const auto& p = kind.get<WindowDdofPayload>();
  return two_inputs<T>(p.window, p.min_periods, p.ddof);
}

OperatorStates make_regressor(const NodeType& kind) {
  const auto& p = kind.get<WindowPayload>();
  return two_inputs<RollingSingleVariateRegressor>(p.window, p.min_periods,
                                                   kind.tag() == NodeTag::rolling_single_variate_regression);
}

OperatorStates make_shift(const NodeType& kind) { return one_input<Shift>(kind.get<PeriodsPayload>().periods); }

template <class T>
OperatorStates make_plain(const NodeType&) {
  return one_input<T>();
}

template <NodeTag... Tags>
constexpr std::array<NodeTag, sizeof...(Tags)> tags{Tags...};

using enum NodeTag;

const std::array<OperatorKind, 19> kKinds = {{
    {&RollingMeanSum::type_tag, OperatorSlot::state, tags<rolling_mean, rolling_sum>, make_mean_sum},
    {&RollingMax::type_tag, OperatorSlot::state, tags<rolling_max>, make_windowed<RollingMax>},
    {&RollingMin::type_tag, OperatorSlot::state, tags<rolling_min>, make_windowed<RollingMin>},
    {&RollingArgMax::type_tag, OperatorSlot::state, tags<rolling_argmax>, make_windowed<RollingArgMax>},
    {&RollingArgMin::type_tag, OperatorSlot::state, tags<rolling_argmin>, make_windowed<RollingArgMin>},
    {&ExpandingMax::type_tag, OperatorSlot::state, tags<expanding_max>, make_expanding<ExpandingMax>},
    {&ExpandingMin::type_tag, OperatorSlot::state, tags<expanding_min>, make_expanding<ExpandingMin>},
    {&RollingVar::type_tag, OperatorSlot::state, tags<rolling_var>, make_var},
    {&RollingStd::type_tag, OperatorSlot::state, tags<rolling_std>, make_std},
    {&RollingCov::type_tag, OperatorSlot::state2, tags<rolling_cov>, make_pair_moment<RollingCov>},
    {&RollingCorr::type_tag, OperatorSlot::state2, tags<rolling_corr>, make_pair_moment<RollingCorr>},
    {&RollingSkew::type_tag, OperatorSlot::state, tags<rolling_skew>, make_windowed<RollingSkew>},
    {&RollingKurt::type_tag, OperatorSlot::state, tags<rolling_kurt>, make_windowed<RollingKurt>},
    {&RollingRank::type_tag, OperatorSlot::state, tags<rolling_rank>, make_windowed<RollingRank>},
    {&RollingSingleVariateRegressor::type_tag, OperatorSlot::state2,
     tags<rolling_single_variate_regression, rolling_single_variate_orthogonal>, make_regressor},
    {&Shift::type_tag, OperatorSlot::state, tags<shift>, make_shift},
    {&ForwardFill::type_tag, OperatorSlot::state, tags<ffill>, make_plain<ForwardFill>},
    {&CumulativeSum::type_tag, OperatorSlot::state, tags<cumsum>, make_plain<CumulativeSum>},
    {&CumulativeProduct::type_tag, OperatorSlot::state, tags<cumprod>, make_plain<CumulativeProduct>},
}};

// Node tag -> index into kKinds, built once.
struct TagIndex {
  std::array<const OperatorKind*, kNodeTagCount> by_tag{};
  TagIndex() {
    for (const OperatorKind& kind : kKinds) {
      for (NodeTag tag : kind.node_tags) by_tag[static_cast<std::size_t>(tag)] = &kind;
    }
  }
};

}  // namespace

std::span<const OperatorKind> operator_kinds() noexcept { return kKinds; }

const OperatorKind* operator_kind_for(NodeTag tag) noexcept {
  static const TagIndex index;
  const auto i = static_cast<std::size_t>(tag);
  return i < index.by_tag.size() ? index.by_tag[i] : nullptr;
}

const OperatorKind* operator_kind_of(OperatorTypeId id) noexcept {
  for (const OperatorKind& kind : kKinds) {
    if (kind.id == id) return &kind;
  }
  return nullptr;
}

}  // namespace tarq
