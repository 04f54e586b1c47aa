// The factor engine: selection, the parallel phase on the engine's workers, collection
// and reset.

#include "tarq/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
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

  match_factors_to_entries();
  pool_ = std::make_unique<detail::WorkerPool>(detail::WorkerPool::size_for(n_threads));
}

FactorEngine::~FactorEngine() = default;

FactorEngine::FactorEngine(FactorEngine&&) noexcept = default;

FactorEngine& FactorEngine::operator=(FactorEngine&& other) noexcept {
  // Reverse member order, as destruction would: node references first, the pool last.
  late_factors_ = std::move(other.late_factors_);
  entry_factors_ = std::move(other.entry_factors_);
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
  match_factors_to_entries();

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
  match_factors_to_entries();
}

void FactorEngine::match_factors_to_entries() {
  std::unordered_map<const void*, std::size_t> entry_of;
  entry_of.reserve(eval_list_.size());
  for (std::size_t j = 0; j < eval_list_.size(); ++j) entry_of.emplace(eval_list_[j].identity(), j);
  std::vector<std::vector<std::size_t>> entry_factors(eval_list_.size());
  std::vector<std::size_t> late;
  for (std::size_t i = 0; i < factors_.size(); ++i) {
    if (auto it = entry_of.find(factors_[i].root.identity()); it != entry_of.end()) {
      entry_factors[it->second].push_back(i);
    } else {
      late.push_back(i);
    }
  }
  entry_factors_ = std::move(entry_factors);
  late_factors_ = std::move(late);
}

SharedValues FactorEngine::evaluate_root(std::size_t j) {
  const auto start = std::chrono::steady_clock::now();
  SharedValues values;
  {
    auto lock = eval_list_[j].lock();
    values = lock->eval();
  }
  run_costs_[j] = (std::chrono::steady_clock::now() - start).count();
  return values;
}

void FactorEngine::sort_run_order() {
  std::stable_sort(run_order_.begin(), run_order_.end(),
                   [this](std::size_t a, std::size_t b) { return run_costs_[a] > run_costs_[b]; });
}

void FactorEngine::reset_marks() {
  for (const Factor& factor : factors_) {
    auto lock = factor.root.lock();
    lock->reset();
  }
}

std::vector<FactorValues> FactorEngine::compute() {
  // The tick of compute(on_ready), each factor's values put in its place as they come.
  std::vector<FactorValues> out(factors_.size());
  for (std::size_t i = 0; i < factors_.size(); ++i) out[i].name = factors_[i].name;
  compute([&out](std::size_t factor, const SharedValues& values) { out[factor].values = values; });
  return out;
}

void FactorEngine::compute(const ReadyCallback& on_ready) {
  // The parallel phase: each root is locked, evaluated and unlocked by one worker, while
  // the calling thread waits and hands over what they have finished. The roots start in
  // the order of what they cost on the previous tick, dearest first, so that no long root
  // starts last and runs alone at the end of the tick; each task records its own cost
  // for the next tick. Each task keeps the root's values, taken under the lock it holds
  // anyway, and then publishes its entry: the caller reads the values without the node's
  // lock, which other workers may be taking meanwhile to read the root as a child (the
  // vector itself is immutable, and so safe to share). Entries are published in the
  // order their tasks finish: a task takes the next position of `finished` and stores
  // its entry there (release), the caller takes the positions in turn (acquire); a
  // position not stored yet reads as `count`.
  const std::size_t count = eval_list_.size();
  std::vector<SharedValues> values(count);
  const std::unique_ptr<std::atomic<std::size_t>[]> finished(new std::atomic<std::size_t>[count]);
  for (std::size_t k = 0; k < count; ++k) finished[k].store(count, std::memory_order_relaxed);
  std::atomic<std::size_t> positions{0};
  auto evaluate = [&](std::size_t k) {
    const std::size_t j = run_order_[k];
    values[j] = evaluate_root(j);
    finished[positions.fetch_add(1, std::memory_order_relaxed)].store(j, std::memory_order_release);
  };

  // on_ready runs on this thread only; its first failure stops it for the rest of the
  // tick (see the header).
  std::exception_ptr failure;
  auto hand_over = [&](std::size_t factor, const SharedValues& v) noexcept {
    if (failure) return;
    try {
      on_ready(factor, v);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::size_t taken = 0;
  auto poll = [&]() noexcept {
    if (taken == count) return false;
    const std::size_t j = finished[taken].load(std::memory_order_acquire);
    if (j == count) return false;
    ++taken;
    for (std::size_t factor : entry_factors_[j]) hand_over(factor, values[j]);
    return true;
  };
  pool_->run(count, evaluate, poll);
  sort_run_order();

  // The other factors, read (and so evaluated, if they are not data nodes) in factor
  // order; after a failure of on_ready they are still read, so that no streaming node
  // misses the tick, but no longer handed over.
  for (std::size_t factor : late_factors_) {
    SharedValues v;
    {
      auto lock = factors_[factor].root.lock();
      v = lock->eval();
    }
    hand_over(factor, v);
  }

  reset_marks();
  if (failure) std::rethrow_exception(failure);
}

std::vector<FactorLookback> FactorEngine::factor_lookback() const {
  std::vector<FactorLookback> out;
  out.reserve(factors_.size());
  for (const Factor& factor : factors_) out.push_back(FactorLookback{factor.name, factor.lookback});
  return out;
}

std::size_t FactorEngine::worker_count() const noexcept { return pool_->size(); }

}  // namespace tarq
