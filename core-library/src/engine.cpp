// The factor engine: selection, the parallel phase on the engine's workers, collection
// and reset.

#include "tarq/engine.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "tarq/failure.hpp"
#include "tarq/node_type.hpp"
#include "worker_pool.hpp"

namespace tarq {

namespace {

// L + chunk in two's complement: unsigned addition wraps, and the conversion back is
// modular.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

FactorEngine::FactorEngine(std::vector<std::pair<std::string, NodeRef>> factors, std::uint64_t n_threads) {
  factors_.reserve(factors.size());
  {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(factors.size());
    for (auto& [name, root] : factors) {
      if (!root) throw Failure("FactorEngine: null root for factor '" + name + "'");
      // The views point into `factors`, whose strings are not moved from until the end.
      auto [it, inserted] = position.try_emplace(name, factors_.size());
      if (inserted) {
        factors_.push_back(Factor{std::string(name), root, 0});
      } else {
        factors_[it->second].root = root;
      }
    }
  }
  for (const Factor& factor : factors_) {
    auto lock = factor.root.lock();
    lock->count_uses();
  }
  for (Factor& factor : factors_) {
    auto lock = factor.root.lock();
    factor.lookback = lock->lookback();
  }
  if (factors_.empty()) throw MissingValueFailure("the largest look-back of an empty factor set");

  pool_ = std::make_unique<detail::WorkerPool>(detail::WorkerPool::size_for(n_threads));
}

FactorEngine::~FactorEngine() = default;

FactorEngine::FactorEngine(FactorEngine&&) noexcept = default;

FactorEngine& FactorEngine::operator=(FactorEngine&& other) noexcept {
  // Reverse member order, as destruction would: node references first, the pool last.
  run_costs_ = std::move(other.run_costs_);
  run_order_ = std::move(other.run_order_);
  eval_list_ = std::move(other.eval_list_);
  factor_list_ = std::move(other.factor_list_);
  factors_ = std::move(other.factors_);
  pool_ = std::move(other.pool_);
  return *this;
}

void FactorEngine::update_factor_list(std::int64_t current_lookback, std::int64_t data_chunk_size) {
  factor_list_.clear();
  eval_list_.clear();

  std::vector<const Factor*> selected;
  for (const Factor& factor : factors_) {
    if (wrapping_add(factor.lookback, data_chunk_size) >= current_lookback) {
      factor_list_.push_back(factor.name);
      selected.push_back(&factor);
    }
  }

  struct Candidate {
    const NodeRef* root;
    std::uint64_t use_count;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(selected.size());
  std::unordered_set<std::string> keys;
  keys.reserve(selected.size());
  for (const Factor* factor : selected) {
    auto lock = factor->root.lock();
    if (lock->kind.tag() == NodeTag::data) continue;
    if (!keys.insert(lock->get_key()).second) continue;
    candidates.push_back(Candidate{&factor->root, lock->use_count});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.use_count > b.use_count; });

  std::vector<NodeRef> eval_list;
  eval_list.reserve(candidates.size());
  for (const Candidate& c : candidates) eval_list.push_back(*c.root);
  eval_list_ = std::move(eval_list);
  run_order_.resize(eval_list_.size());
  for (std::size_t i = 0; i < run_order_.size(); ++i) run_order_[i] = i;
  run_costs_.assign(eval_list_.size(), 0);
}

std::vector<FactorValues> FactorEngine::compute() {
  // The parallel phase: each root is locked, evaluated and unlocked by one worker; the
  // calling thread waits for them. The roots start in the order of what they cost on the
  // previous tick, dearest first, so that no long root starts last and runs alone at
  // the end of the tick; each task records its own cost for the next tick.
  auto evaluate = [this](std::size_t k) {
    const std::size_t i = run_order_[k];
    const auto start = std::chrono::steady_clock::now();
    {
      auto lock = eval_list_[i].lock();
      static_cast<void>(lock->eval());
    }
    run_costs_[i] = (std::chrono::steady_clock::now() - start).count();
  };
  pool_->run(eval_list_.size(), evaluate);
  std::stable_sort(run_order_.begin(), run_order_.end(),
                   [this](std::size_t a, std::size_t b) { return run_costs_[a] > run_costs_[b]; });

  std::vector<FactorValues> out;
  out.reserve(factors_.size());
  for (const Factor& factor : factors_) {
    auto lock = factor.root.lock();
    out.push_back(FactorValues{factor.name, lock->eval()});
  }

  for (const Factor& factor : factors_) {
    auto lock = factor.root.lock();
    lock->reset();
  }
  return out;
}

std::vector<FactorLookback> FactorEngine::factor_lookback() const {
  std::vector<FactorLookback> out;
  out.reserve(factors_.size());
  for (const Factor& factor : factors_) out.push_back(FactorLookback{factor.name, factor.lookback});
  return out;
}

std::size_t FactorEngine::worker_count() const noexcept { return pool_->size(); }

}  // namespace tarq
