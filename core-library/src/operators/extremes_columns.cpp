#include "tarq/operators/extremes_columns.hpp"

#include <algorithm>

#include "tarq/operators/extremes.hpp"
#include "tarq/operators/extremes_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

namespace {

// A state's window, as WindowRows takes and gives it.
struct WindowOf {
  Ring<double>& values;
};

template <class Blocked, class States>
std::vector<WindowOf> windows_of(States states) {
  std::vector<WindowOf> out;
  out.reserve(states.size());
  for (auto& s : states) out.push_back({s.as_blocked()->values});
  return out;
}

}  // namespace

template <ExtremeDirection D, bool Position>
bool RollingExtremeColumns<D, Position>::load(std::span<State> states) {
  if (states.empty()) return false;
  const Blocked* first = states.front().as_blocked();
  if (first == nullptr || first->window == 0 || first->window > kMaxWindow) return false;
  std::size_t longest = 0;
  for (const State& state : states) {
    const Blocked* s = state.as_blocked();
    if (s == nullptr || s->window != first->window || s->min_periods != first->min_periods ||
        s->values.size() > s->window) {
      return false;
    }
    if (s->count != count_where(s->values, is_finite)) return false;
    // A restored tag at or past the window would never come round to 0.
    if (!s->values.empty() && s->front_tag >= s->window) return false;
    longest = std::max(longest, s->values.size());
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first->window);
  // No count exceeds the window: a larger min_periods is as good as window + 1.
  min_periods_ = static_cast<double>(std::min<std::uint64_t>(first->min_periods, first->window + 1));
  const std::size_t groups = (n_ + kExtremeGroup - 1) / kExtremeGroup;
  figures_.resize(n_);
  head_key_.assign(n_, extremes_rule::missing_key<D>());
  head_best_.assign(n_, kNaN);
  heads_.assign(groups, longest);
  loaded_size_.resize(n_);
  loaded_tag_.resize(n_);
  cut_ = false;
  places_.clear();
  tail_key_.clear();
  tail_best_.clear();
  std::vector<WindowOf> windows = windows_of<Blocked>(states);
  for (std::size_t i = 0; i < n_; ++i) {
    const Blocked& s = *states[i].as_blocked();
    figures_.take(i, s);
    loaded_size_[i] = s.values.size();
    loaded_tag_[i] = s.values.empty() ? 0 : s.front_tag;
  }
  // The last step that may run out of memory: the windows move into the rows, and the
  // states' rings are released.
  rows_.load(std::span<WindowOf>(windows), window_, kNaN);
  for (State& s : states) std::vector<typename Blocked::TailEntry>().swap(s.as_blocked()->tail);
  longest_ = longest;
  ticks_ = 0;
  // Every value held is in the head (no value has left a window since): rows_.load()
  // put the oldest at place 0. The first tick with a full window cuts the windows.
  for (std::size_t p = 0; p < longest; ++p) {
    const double* row = rows_.row(p);
    for (std::size_t i = 0; i < n_; ++i) {
      extremes_rule::join_head<D, double>(extremes_rule::key_of<D, double>(row[i]),
                                          Position ? static_cast<double>(p) : row[i], head_key_[i], head_best_[i]);
    }
  }
  return true;
}

template <ExtremeDirection D, bool Position>
void RollingExtremeColumns<D, Position>::cut() {
  std::vector<double*> places(window_);
  std::vector<double> tail_key(n_ * window_);
  std::vector<double> tail_best(Position ? n_ * window_ : 0);
  // Nothing below allocates.
  for (std::size_t p = 0; p < window_; ++p) places[p] = rows_.row(p);
  places_.swap(places);
  tail_key_.swap(tail_key);
  tail_best_.swap(tail_best);
  cut_ = true;
  const ExtremeTick t = lanes(nullptr, nullptr);
  const std::size_t next = rows_.next();
  // The groups' first heads are 1 to `window` inputs long, the same for the two groups
  // of four that share a cache line, so that their blocks complete on different ticks.
  // The tail is the block of every place from the head's first value on: the entries
  // of the head's own places are read only once the head is the whole window, by then
  // written anew.
  for (std::size_t g = 0; g < heads_.size(); ++g) {
    const std::size_t h = 1 + (g / 2) % window_;
    const std::size_t first = (next + window_ - h) % window_;
    const std::size_t lo = g * kExtremeGroup;
    const std::size_t hi = std::min(n_, lo + kExtremeGroup);
    for (std::size_t i = lo; i < hi; ++i) {
      extremes_rule::complete_lanes<D, Position, double>(t, i, first);
      head_key_[i] = extremes_rule::missing_key<D>();
      for (std::size_t k = 0; k < h; ++k) {
        const double x = places_[(first + k) % window_][i];
        extremes_rule::join_head<D, double>(extremes_rule::key_of<D, double>(x),
                                            Position ? static_cast<double>(k) : x, head_key_[i], head_best_[i]);
      }
    }
    heads_[g] = h;
  }
}

template <ExtremeDirection D, bool Position>
void RollingExtremeColumns<D, Position>::store(std::span<State> states) const {
  const std::vector<WindowOf> windows = windows_of<Blocked>(states);
  std::vector<Ring<double>> rings = rows_.rings(std::span<const WindowOf>(windows));
  std::vector<std::vector<typename Blocked::TailEntry>> tails(n_);
  for (auto& tail : tails) tail.resize(window_);
  // Nothing below allocates: rebuild() finds room for the window in the tail.
  for (std::size_t i = 0; i < n_; ++i) {
    Blocked& s = *states[i].as_blocked();
    figures_.give(i, s);
    s.values.swap(rings[i]);
    s.tail.swap(tails[i]);
    // The oldest value's tag went one further, round at the window, with every value
    // that left.
    const std::uint64_t held = loaded_size_[i] + ticks_;
    const std::uint64_t left = held > window_ ? held - window_ : 0;
    s.rebuild((loaded_tag_[i] + left % window_) % window_);
  }
}

template <ExtremeDirection D, bool Position>
ExtremeTick RollingExtremeColumns<D, Position>::lanes(const double* x, double* out) noexcept {
  return ExtremeTick{x,
                     out,
                     figures_.template of<&Blocked::count>(),
                     rows_.sizes(),
                     head_key_.data(),
                     head_best_.data(),
                     rows_.row(rows_.next()),
                     places_.data(),
                     tail_key_.data(),
                     tail_best_.data(),
                     heads_.data(),
                     n_,
                     rows_.next(),
                     window_,
                     min_periods_,
                     cut_};
}

template <ExtremeDirection D, bool Position>
void RollingExtremeColumns<D, Position>::report(double* out) const noexcept {
  const double* const count = figures_.template of<&Blocked::count>();
  const double* const size = rows_.sizes();
  const std::size_t oldest = rows_.next();
  for (std::size_t i = 0; i < n_; ++i) {
    if (count[i] < min_periods_ || size[i] == 0.0) {
      out[i] = kNaN;
      continue;
    }
    const double tail_key = cut_ ? tail_key_[oldest * n_ + i] : extremes_rule::missing_key<D>();
    const double tail_best = cut_ && Position ? tail_best_[oldest * n_ + i] : 0.0;
    const auto h = static_cast<double>(heads_[i / kExtremeGroup]);
    out[i] = extremes_rule::extreme<D, Position, double>(tail_key, tail_best, head_key_[i], head_best_[i], size[i] - h);
  }
}

template <ExtremeDirection D, bool Position>
void RollingExtremeColumns<D, Position>::tick(Path path, const double* x, double* out) {
  rows_.make_room();
  // The longest window is full: from this tick on values leave.
  if (!cut_ && longest_ == window_) cut();
  run_column_tick(
      path, lanes(x, out), [](const auto& t) { vector_paths::rolling_extreme_tick<D, Position>(t); },
      [](const auto& t) { extremes_rule::column_tick<D, Position, lane::Scalar>(t); });
  rows_.advance();
  longest_ = std::min(longest_ + 1, window_);
  ++ticks_;
}

template class RollingExtremeColumns<ExtremeDirection::max, false>;
template class RollingExtremeColumns<ExtremeDirection::max, true>;
template class RollingExtremeColumns<ExtremeDirection::min, false>;
template class RollingExtremeColumns<ExtremeDirection::min, true>;

}  // namespace tarq
