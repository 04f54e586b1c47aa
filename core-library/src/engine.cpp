#include "tarq/engine.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "tarq/failure.hpp"
#include "tarq/node_type.hpp"

#if defined(__SANITIZE_THREAD__)
#include <oneapi/tbb/task_scheduler_observer.h>
#include <sanitizer/tsan_interface.h>
// Exported by libtsan, not declared by its public header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tarq {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer and oneTBB.
//
// The Debian libtbb is not instrumented, so TSan sees none of the synchronisation by
// which oneTBB's scheduler hands a task from the thread that spawns it to the thread
// that runs it. The scheduler code that oneTBB keeps in its headers (the parallel_for
// task objects, their ranges and partitioner state, the wait tree) is compiled into
// this file and instrumented, so without help every steal shows up as a race of that
// code with itself.
//
// The fix treats the header half of oneTBB like its library half: a thread ignores
// memory accesses while it runs scheduler code (the caller from submitting the job to
// its end, a worker from joining the engine's arena to leaving it) and stops ignoring
// them for exactly the engine's own per-node work. The two handoffs the scheduler makes
// for the engine are then stated explicitly: the caller releases `job` before it
// submits and each task acquires it before it touches a node reference (eval_list and
// everything the caller wrote before), and each task releases `done` when it ends,
// normally or by a failure, which the caller acquires once the job has ended (so the
// failure object and whatever the tasks wrote outside node locks are ordered before the
// caller's later reads). Node state itself needs no annotation: it is guarded by the
// node mutexes, which TSan sees. Races in the engine, the nodes, the kernels and the
// operators stay fully visible; only oneTBB's own code is taken on trust. (libtbb's
// own calls into TSan's interceptors, such as a record it allocates on one thread and
// frees on another, are left out by the `called_from_lib` line of scripts/tsan.sh.)
//
// A worker that is still in the arena when the engine (and its observer) goes gets no
// exit notification; its flag ends the ignoring when the thread itself ends, since TSan
// reports a thread that finishes while ignoring.
struct TsanIgnoreFlag {
  bool on = false;
  ~TsanIgnoreFlag() {
    if (on) __tsan_ignore_thread_end();
  }
};
thread_local TsanIgnoreFlag tsan_ignoring;

void tsan_ignore_begin() noexcept {
  if (!tsan_ignoring.on) {
    __tsan_ignore_thread_begin();
    tsan_ignoring.on = true;
  }
}

void tsan_ignore_end() noexcept {
  if (tsan_ignoring.on) {
    __tsan_ignore_thread_end();
    tsan_ignoring.on = false;
  }
}

// Brackets the engine's work inside one task.
class TsanTaskScope {
 public:
  TsanTaskScope(void* job, void* done) noexcept : done_(done), was_ignoring_(tsan_ignoring.on) {
    tsan_ignore_end();
    __tsan_acquire(job);
  }
  ~TsanTaskScope() {
    __tsan_release(done_);
    if (was_ignoring_) tsan_ignore_begin();
  }
  TsanTaskScope(const TsanTaskScope&) = delete;
  TsanTaskScope& operator=(const TsanTaskScope&) = delete;

 private:
  void* done_;
  bool was_ignoring_;
};

// Brackets the job on the calling thread.
class TsanJobScope {
 public:
  TsanJobScope(void* job, void* done) noexcept : done_(done) {
    __tsan_release(job);
    tsan_ignore_begin();
  }
  ~TsanJobScope() {
    tsan_ignore_end();
    __tsan_acquire(done_);
  }
  TsanJobScope(const TsanJobScope&) = delete;
  TsanJobScope& operator=(const TsanJobScope&) = delete;

 private:
  void* done_;
};

// Workers run scheduler code from the moment they join the arena.
class TsanWorkerObserver : public tbb::task_scheduler_observer {
 public:
  explicit TsanWorkerObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~TsanWorkerObserver() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) tsan_ignore_begin();
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) tsan_ignore_end();
  }
};
#endif

// The arena's concurrency for a requested thread count. oneTBB sizes an arena's slot
// array by its concurrency but never runs more threads than max_allowed_parallelism
// (the threads available to the process unless the application set a lower or higher
// limit), so anything above that limit is clamped to it; INT_MAX bounds the int that
// oneTBB takes.
int arena_concurrency(std::uint64_t n_threads) {
  if (n_threads == 0) return tbb::task_arena::automatic;
  const std::uint64_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min({n_threads, limit, static_cast<std::uint64_t>(INT_MAX)}));
}

// L + chunk in two's complement: unsigned addition wraps, and the conversion back is
// modular.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

class FactorEngine::WorkerPool {
 public:
  explicit WorkerPool(int concurrency) : arena_(concurrency, 1) {
    // The caller's reserved slot means it always joins the arena at once and runs tasks
    // while it waits, instead of handing the job over and sleeping.
    arena_.initialize();
  }

  int concurrency() const noexcept { return arena_.max_concurrency(); }

  // One parallel for-each over `roots`: each root is locked, evaluated and unlocked by
  // one task; the call returns once every task has ended and rethrows the first
  // failure. With grain 1 a range can be halved down to a single root, so an idle
  // thread can steal any part of the list.
  void evaluate(const std::vector<NodeRef>& roots) {
#if defined(__SANITIZE_THREAD__)
    TsanJobScope job_scope(&tsan_job_, &tsan_done_);
#endif
    arena_.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, roots.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& range) {
#if defined(__SANITIZE_THREAD__)
                          TsanTaskScope task_scope(&tsan_job_, &tsan_done_);
#endif
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            auto lock = roots[i].lock();
                            static_cast<void>(lock->eval());
                          }
                        });
    });
  }

 private:
  tbb::task_arena arena_;
#if defined(__SANITIZE_THREAD__)
  TsanWorkerObserver observer_{arena_};
  char tsan_job_ = 0;   // addresses for the release/acquire pairs only
  char tsan_done_ = 0;
#endif
};

FactorEngine::FactorEngine(std::vector<std::pair<std::string, NodeRef>> factors, std::uint64_t n_threads) {
  factors_.reserve(factors.size());
  {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(factors.size());
    for (auto& [name, root] : factors) {
      if (!root) throw std::invalid_argument("FactorEngine: null root for factor '" + name + "'");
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

  const int concurrency = arena_concurrency(n_threads);
  try {
    pool_ = std::make_unique<WorkerPool>(concurrency);
  } catch (const std::exception& e) {
    throw OperationFailure(std::string("cannot start the worker pool: ") + e.what());
  }
}

FactorEngine::~FactorEngine() = default;

FactorEngine::FactorEngine(FactorEngine&&) noexcept = default;

FactorEngine& FactorEngine::operator=(FactorEngine&& other) noexcept {
  // Reverse member order, as destruction would: node references first, the pool last.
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
}

std::vector<FactorValues> FactorEngine::compute() {
  if (!eval_list_.empty()) {
    try {
      pool_->evaluate(eval_list_);
    } catch (const Failure&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // Nodes fail with a Failure; anything else came from the pool itself.
      throw OperationFailure(std::string("worker pool: ") + e.what());
    }
  }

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

int FactorEngine::worker_count() const noexcept { return pool_->concurrency(); }

}  // namespace tarq
