// Builds a few element-wise factors over two synthetic price series and prints ticks.
#include <cstdio>
#include <random>

#include "tarq/constructors.hpp"

int main() {
  using namespace tarq;
  const SharedInstruments names = share_instruments({"AAA", "BBB", "CCC", "DDD"});
  // Both data nodes start with empty value vectors; each tick fills them through set_value before
  // anything is evaluated.
  const NodeRef close = NodeRef::wrap(Node::new_data("close", names, share_values({})));
  const NodeRef open = NodeRef::wrap(Node::new_data("open", names, share_values({})));
  const NodeRef ret = make_div(make_sub(close, open), open);   // (close - open) / open
  const NodeRef zscore = make_csstd(ret);                        // cross-sectional z-score
  const NodeRef up = make_gt_scalar(ret, 0.0);                   // 1.0 where the day rose

  // A fixed seed gives the same draws on every run with the same standard library.
  std::mt19937 rng(7);
  std::normal_distribution<double> move(0.0, 0.01);
  ValueVector price = {10, 20, 30, 40};
  for (int tick = 1; tick <= 3; ++tick) {
    ValueVector next = price;
    for (double& p : next) p *= 1.0 + move(rng);
    // Open takes the previous tick's prices, so ret is this tick's relative move: 10 moving to
    // 10.05 gives 0.005.
    open.lock()->set_value(share_values(price));
    close.lock()->set_value(share_values(next));
    price = next;
    const SharedValues z = zscore.lock()->eval();
    const SharedValues u = up.lock()->eval();
    std::printf("tick %d\n", tick);
    for (std::size_t i = 0; i < names->size(); ++i) {
      // The space flag in "% .4f" pads positive scores so that the columns line up with negative
      // ones.
      std::printf("  %s  zscore % .4f  up %.0f\n", (*names)[i].c_str(), (*z)[i], (*u)[i]);
    }
    zscore.lock()->reset();
    up.lock()->reset();
  }
}
