/*
 * Column form of the rolling single-variate regression, where each input is an (x, y) pair and
 * each window place holds two rows. load() admits states sharing one residual setting. lanes()
 * gives the tick the yy and xy sums with their add and remove compensations. report() yields each
 * column's slope or, with residual set, its newest pair's residual against that slope. store()
 * writes the columns back.
 */
#include "tarq/operators/regression_columns.hpp"

#include "tarq/operators/regression.hpp"
#include "tarq/operators/regression_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

namespace {

using State = RollingSingleVariateRegressorState;

}  // namespace

bool RollingSingleVariateRegressorColumns::load(std::span<State> states) {
  // Beyond the window checks in fit, every state must match the first state's residual flag, since
  // one flag serves all columns.
  const bool fit = WindowColumns<State, ValuePair>::fit(
      states, kMaxWindow, [](const State& first, const State& s) { return s.residual == first.residual; });
  if (!fit) return false;
  residual_ = states.front().residual;
  columns_.load(states, 0.0);
  return true;
}

void RollingSingleVariateRegressorColumns::store(std::span<State> states) const { columns_.store(states); }

RegressionTick RollingSingleVariateRegressorColumns::lanes(const double* x, const double* y, double* out) noexcept {
  auto& figures = columns_.figures();
  return RegressionTick{columns_.window_tick(x, y),
                        out,
                        figures.of<&State::sum_yy>(),
                        figures.of<&State::sum_xy>(),
                        figures.of<&State::add_comp_yy>(),
                        figures.of<&State::remove_comp_yy>(),
                        figures.of<&State::add_comp_xy>(),
                        figures.of<&State::remove_comp_xy>(),
                        residual_};
}

void RollingSingleVariateRegressorColumns::report(double* out) const noexcept {
  const std::size_t n = columns_.size();
  const double* const sum_yy = columns_.figures().of<&State::sum_yy>();
  const double* const sum_xy = columns_.figures().of<&State::sum_xy>();
  // Without residual, the output is simply the slope from sum_yy and sum_xy.
  if (!residual_) {
    for (std::size_t i = 0; i < n; ++i) out[i] = regression_rule::slope<double>(sum_yy[i], sum_xy[i]);
    return;
  }
  // Without places every window is empty; otherwise the newest pair of a non-empty
  // window is in the place before next().
  const WindowRows<ValuePair>& rows = columns_.rows();
  const std::size_t places = rows.places();
  // The newest pair sits one place before next(), wrapping round: with 5 places and next() at 0,
  // it is at place 4.
  const std::size_t newest = places == 0 ? 0 : (rows.next() + places - 1) % places;
  const double* const size = rows.sizes();
  for (std::size_t i = 0; i < n; ++i) {
    // An empty window has no newest pair, so it reports NaN.
    if (size[i] == 0.0) {
      out[i] = kNaN;
      continue;
    }
    // Row 0 of a place holds the x values and row 1 holds the y values.
    const double x = rows.row(newest, 0)[i];
    const double y = rows.row(newest, 1)[i];
    // Whether the pair is complete is passed to residual, which decides the output for an
    // incomplete pair.
    out[i] = regression_rule::residual<double>(pair_complete(ValuePair{x, y}), x, y,
                                               regression_rule::slope<double>(sum_yy[i], sum_xy[i]));
  }
}

void RollingSingleVariateRegressorColumns::tick(Path path, const double* x, const double* y, double* out) {
  columns_.tick([&] {
    run_column_tick(
        path, lanes(x, y, out), [](const auto& t) { vector_paths::rolling_regression_tick(t); },
        [](const auto& t) { regression_rule::column_tick<lane::Scalar>(t); });
  });
}

}  // namespace tarq
