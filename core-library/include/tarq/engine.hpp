#pragma once
// The factor engine: a named set of factor graphs evaluated once per tick on a worker
// pool of the engine's own.
//
// FactorEngine shares the factor roots it is given (NodeRef) and owns its pool of worker
// threads. Per tick the caller stores new cross-sections in the data nodes, calls
// update_factor_list() when the selection is to change, then compute() once: the roots
// of the evaluation list are evaluated in parallel by the workers while the caller
// waits, every factor is then read on the calling thread, and the evaluated marks are
// cleared for the next tick. compute(on_ready) hands each factor's values to the caller
// as soon as they are final, so that it can use them while the workers still run.
//
// Factor order: the order in which the names were first given (for a Python dict, its
// iteration order). A name given twice keeps its first position and takes its last
// root, as a dict built from the same pairs would. Every walk over the factors, the
// selection and the results follow this order.
//
// Not thread-safe: one thread at a time may call the non-const methods; the const
// accessors may run together with each other. The engine moves (its pool stays where
// it is); a moved-from engine may only be destroyed or assigned to.
//
// Fork: an engine inherited by a forked process computes there too. Its workers stayed
// behind in the parent, so its first compute() in the child starts as many new ones
// (and, should that fail, the next compute() tries again).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarq/node.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

namespace detail {
class WorkerPool;
}

// One factor's values for one tick: the root's own shared, immutable vector, so that
// collecting a tick copies nothing (the caller makes the one copy it needs). `name`
// views the engine's own copy of the name and stays valid for the life of the engine.
struct FactorValues {
  std::string_view name;
  SharedValues values;
};

// One factor's look-back, computed once by the engine's constructor.
struct FactorLookback {
  std::string_view name;
  std::int64_t lookback;
};

class FactorEngine {
 public:
  // Counts the uses of every node below each root (in factor order, each under its
  // root's lock), records each factor's look-back, then starts the pool.
  //
  // n_threads is the number of workers the pool starts; the calling thread is not one of
  // them. 0 starts one per processor the process may run on. The pool starts at most
  // 256: a larger request (or processor count) gets 256. See worker_count().
  //
  // Throws MissingValueFailure for an empty factor set (before any pool exists),
  // OperationFailure with the system's description when a worker cannot be started,
  // PoisonedLockFailure (or a node's own failure) from the graph walks, and Failure for
  // a null NodeRef.
  FactorEngine(std::vector<std::pair<std::string, NodeRef>> factors, std::uint64_t n_threads);
  ~FactorEngine();

  FactorEngine(FactorEngine&&) noexcept;
  FactorEngine& operator=(FactorEngine&&) noexcept;
  FactorEngine(const FactorEngine&) = delete;
  FactorEngine& operator=(const FactorEngine&) = delete;

  // Selects the factors whose look-back L satisfies L + data_chunk_size >=
  // current_lookback, the sum wrapping in two's complement. Rebuilds factor_list()
  // (factor order, data factors included) and eval_list() (the selected roots that are
  // not data nodes, one per node key, stably sorted by usage count, highest first).
  // A failure while reading the roots leaves factor_list() holding the new selection
  // and eval_list() empty.
  void update_factor_list(std::int64_t current_lookback, std::int64_t data_chunk_size);

  // Evaluates one tick and returns every factor's values, selected or not, in factor
  // order (entry i belongs to factor i of factor_lookback()). The roots of eval_list()
  // are evaluated by the workers, one root per task, while the calling thread waits and
  // evaluates none of them (the tasks start with the roots that cost the most on the
  // previous tick, so that the tick does not end on one long root); then the factors
  // are read and reset on the calling thread. It is compute(on_ready) below, collecting
  // what it hands over.
  // A failure in any node reaches the caller (from the workers once every task under way
  // has ended) with that node's message, and the phases after the failing one do not
  // run: evaluated marks stay set and the nodes the failure passed through stay
  // poisoned. In a forked process whose new workers cannot be started, throws
  // OperationFailure before any node is touched; each later call tries to start them
  // again, and computes once it can.
  std::vector<FactorValues> compute();

  // Receives one factor's values: its position in factor order and the root's own
  // shared vector, which stays valid for as long as the receiver keeps the handle.
  using ReadyCallback = std::function<void(std::size_t factor, const SharedValues& values)>;

  // Evaluates one tick as compute() does, with the same values, and hands them to
  // on_ready instead of returning them: exactly once per factor, always on the calling
  // thread, and as early as it can. A factor whose root is itself a root of eval_list()
  // (the same node, not just the same key: a root whose key an earlier root has is not
  // in the list) is handed over once the worker evaluating that root has finished it,
  // while the other roots may still be evaluated; the calling thread calls on_ready
  // between its waits. Every other factor (data nodes, factors not selected, roots left
  // out of the list for their key) is read after the parallel phase and handed over then,
  // in factor order. The evaluated marks are cleared after the last one.
  //
  // on_ready may run for a long time; the workers go on meanwhile. It may call into
  // other engines and lock and evaluate nodes (a node a worker holds is waited for), as
  // long as it leaves this tick alone: it must not call this engine's non-const methods,
  // and a data node it changes, or a node below a root that it resets, is seen by the
  // part of the tick still to come (a reset node is then evaluated a second time).
  //
  // Failures: a node failure reaches the caller as from compute(), with the same message
  // and the same state (marks set, nodes poisoned, no reset), once every task under way
  // has ended; on_ready may have had some factors by then. When on_ready throws, it is
  // not called again; the parallel phase runs to its end, the reading phase still reads
  // (and so evaluates) its factors, without handing them over, so that no streaming node
  // misses the tick; the marks are cleared so that the next tick computes as usual, and
  // then on_ready's exception is rethrown. A node failure in the same tick takes its
  // place (the engine's state is then that of a node failure).
  void compute(const ReadyCallback& on_ready);

  // Every factor with its look-back, in factor order.
  std::vector<FactorLookback> factor_lookback() const;
  std::size_t factor_count() const noexcept { return factors_.size(); }
  // The name of factor i (factor order), i < factor_count().
  std::string_view factor_name(std::size_t i) const noexcept { return factors_[i].name; }
  // The names selected by the last update_factor_list(); empty before the first call.
  const std::vector<std::string>& factor_list() const noexcept { return factor_list_; }
  // The roots the pool evaluates; empty before the first update_factor_list().
  const std::vector<NodeRef>& eval_list() const noexcept { return eval_list_; }
  // The pool's workers.
  std::size_t worker_count() const noexcept;

 private:
  struct Factor {
    std::string name;
    NodeRef root;
    std::int64_t lookback = 0;
  };
  // Members are destroyed in reverse order: the node references go first, the pool
  // last, which is told to terminate and is not waited for.
  std::unique_ptr<detail::WorkerPool> pool_;
  std::vector<Factor> factors_;
  std::vector<std::string> factor_list_;
  std::vector<NodeRef> eval_list_;
  // The order in which the workers take the roots of eval_list_ (indices into it), and
  // what each root's task took on the last tick, in steady-clock ticks.
  std::vector<std::size_t> run_order_;
  std::vector<std::int64_t> run_costs_;
  // For compute(on_ready), in step with eval_list_: the factors whose root is entry j
  // of eval_list_ (factor order), and the factors whose root is none of them.
  std::vector<std::vector<std::size_t>> entry_factors_;
  std::vector<std::size_t> late_factors_;

  // Rebuilds entry_factors_ and late_factors_ from eval_list_.
  void match_factors_to_entries();
  void reset_marks();
  // One task of the parallel phase: locks, evaluates and unlocks root j of eval_list_,
  // records what that cost in run_costs_[j], and returns the root's values.
  SharedValues evaluate_root(std::size_t j);
  // Orders run_order_ by the costs of the last tick, dearest first.
  void sort_run_order();
};

}  // namespace tarq
