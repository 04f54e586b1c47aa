#pragma once
// The engine's worker pool: a fixed number of threads of its own that run the jobs
// handed to them, while the thread that hands a job over waits and runs none of it.
//
// A job is a count of independent calls; each call is taken by one worker, whichever
// is free first, so a slow call never holds up the others. The workers are detached:
// dropping the pool tells them to stop and does not wait for them. A waiting caller may
// do work of its own between its waits (a poll function), such as taking the results of
// the calls that have ended while the others still run.
//
// A process forked from the one that started the workers has none of them (fork copies
// only the calling thread). Such a process sees the fork and gives the pool new workers
// of its own at its first job, without touching what the absent ones may have held; if
// they cannot be started then, at its next job, and so on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tarq::detail {

class WorkerPool {
 public:
  // The most workers one pool starts; a larger request gets this many.
  static constexpr std::size_t kMaxWorkers = 256;

  // The number of workers for a requested count: 0 means one per processor the
  // process may run on; anything above kMaxWorkers is clamped to it.
  static std::size_t size_for(std::uint64_t requested) noexcept;

  // Starts `workers` threads (at least 1) and returns once every one of them runs.
  // Throws OperationFailure with the system's description when a thread cannot be
  // started; those started already are told to stop.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return workers_; }

  // Runs call(i) for every i in [0, count), each exactly once and on a worker, and
  // returns when all have ended. When a call throws, the workers start no further calls
  // and the first failure is rethrown here once the calls under way have ended. In a
  // forked process, starting the new workers may fail as the constructor does, before
  // any call; the pool then has no workers, and every later job tries to start them
  // again. One thread at a time may run jobs.
  //
  // Meanwhile the calling thread calls poll() instead of only waiting: again at once
  // while it returns true (it found something to do), otherwise once more after the
  // next call of the job has ended, until the job has ended and a last poll() has
  // returned false. Everything a call did before it ended is visible to
  // the poll() that follows. poll() must not throw (the job's calls may be using what
  // the caller's frame holds), and must not run jobs on this pool. A job of no calls
  // returns at once, without calling poll().
  template <class Call, class Poll>
  void run(std::size_t count, Call& call, Poll& poll) {
    static_assert(std::is_nothrow_invocable_r_v<bool, Poll&>, "poll() returns bool and does not throw");
    run_job(count, trampoline<Call>, &call,
            [](void* context) noexcept -> bool { return (*static_cast<Poll*>(context))(); }, &poll);
  }

 private:
  struct Shared;
  using Trampoline = void (*)(void* context, std::size_t i);
  using PollTrampoline = bool (*)(void* context) noexcept;

  template <class Call>
  static void trampoline(void* context, std::size_t i) {
    (*static_cast<Call*>(context))(i);
  }

  // A worker's life: wait for a job, take its calls until none is left, repeat.
  static void work(std::shared_ptr<Shared> shared);
  static void stop_workers(Shared& shared);
  void start();
  void run_job(std::size_t count, Trampoline call, void* context, PollTrampoline poll, void* poll_context);
  // The caller's wait of a polling job, until every call has ended or one has failed.
  static void poll_until_ended(Shared& shared, std::size_t count, PollTrampoline poll, void* poll_context);

  std::size_t workers_;
  std::uint64_t forks_at_start_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarq::detail
