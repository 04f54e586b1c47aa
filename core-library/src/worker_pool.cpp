#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "spin_wait.hpp"
#include "tarq/failure.hpp"

namespace tarq::detail {

namespace {

// Forks this process has gone through since it started: the child of every fork adds
// one. A pool that finds a count other than the one it started its workers under is in
// a process where those workers do not exist.
std::atomic<std::uint64_t> forks{0};

void count_fork() noexcept { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t forks_so_far() {
  static const bool registered = [] {
    if (const int error = pthread_atfork(nullptr, nullptr, &count_fork)) {
      throw std::system_error(error, std::generic_category(), "pthread_atfork");
    }
    return true;
  }();
  static_cast<void>(registered);
  return forks.load(std::memory_order_relaxed);
}

std::size_t processors() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Blocks every signal on the calling thread while it lives, so that the threads it
// starts meanwhile inherit a full mask: signals then go to the application's own
// threads (Python handles them on its main thread), never to a worker.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

// What the pool and its workers share. Each worker holds it too, so that it outlives
// the pool for as long as a worker is still on its way out.
//
// A job: the caller, while no worker is inside the previous one, writes the job's
// fields and bumps `job` under the mutex. A worker that sees the new number (spinning
// briefly after its last job, or woken from its sleep) joins under the mutex, unless
// every call is taken already, then takes calls until none is left. The caller returns
// once `completed` reaches the count, or, after a failure, once no worker is inside
// (the failure is then in `failure`). A caller that polls between its waits sleeps
// until the next call ends instead: it raises `caller_waiting` under the mutex, and a
// worker that sees it raised after counting a call as completed wakes it.
struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable posted;  // workers: a new job, or stop
  std::condition_variable ended;   // the caller: the job, or a worker's part in it, ended; a worker runs

  // Written under the mutex while no worker is inside a job.
  std::atomic<std::uint64_t> job{0};  // number of the latest job
  std::atomic<bool> stop{false};
  Trampoline call = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> count{0};  // also read without the mutex, by spinning workers

  std::atomic<std::size_t> next{0};       // the next call of the job to take
  std::atomic<std::size_t> completed{0};  // calls of the job that have ended
  std::atomic<bool> failed{false};        // a call threw: take no more
  std::atomic<bool> caller_waiting{false};  // a polling caller sleeps until a call ends

  // Changed under the mutex.
  std::atomic<std::size_t> inside{0};  // workers taking calls of the current job
  std::size_t sleeping = 0;            // workers waiting on `posted`
  std::size_t running = 0;             // workers that have started running `work`
  std::exception_ptr failure;  // the first failure of the job

  // Every call taken, or none to be taken any more after a failure.
  bool drained() const noexcept {
    return failed.load(std::memory_order_relaxed) ||
           next.load(std::memory_order_relaxed) >= count.load(std::memory_order_relaxed);
  }
  // The caller may return: every call has ended, or, after a failure, no worker is
  // inside any more. The failed mark is set before the failing call counts as
  // completed, so a job whose last call failed is never taken for a success.
  bool job_ended() const noexcept {
    return failed.load() ? inside.load() == 0 : completed.load(std::memory_order_acquire) == count.load();
  }
};

std::size_t WorkerPool::size_for(std::uint64_t requested) noexcept {
  if (requested == 0) return std::min(processors(), kMaxWorkers);
  return static_cast<std::size_t>(std::min<std::uint64_t>(requested, kMaxWorkers));
}

WorkerPool::WorkerPool(std::size_t workers) : workers_(std::max<std::size_t>(workers, 1)) { start(); }

WorkerPool::~WorkerPool() {
  // In a forked process the workers are absent and the mutex may be held by one of
  // them forever: leave the shared part alone (the absent workers' own references keep
  // it from being freed).
  if (!shared_ || forks_so_far() != forks_at_start_) return;
  stop_workers(*shared_);
}

void WorkerPool::stop_workers(Shared& s) {
  {
    std::lock_guard lock(s.mutex);
    s.stop.store(true);
  }
  s.posted.notify_all();
}

void WorkerPool::start() {
  try {
    forks_at_start_ = forks_so_far();
  } catch (const std::system_error& e) {
    throw OperationFailure(std::string("cannot start the worker pool: ") + e.what());
  }
  shared_ = std::make_shared<Shared>();
  {
    SignalsBlocked blocked;
    try {
      for (std::size_t i = 0; i < workers_; ++i) std::thread(work, shared_).detach();
    } catch (const std::system_error& e) {
      stop_workers(*shared_);
      shared_.reset();
      throw OperationFailure(std::string("cannot start the worker pool: ") + e.what());
    }
  }
  // Returns once every worker runs. A thread still on its way in holds, for a moment,
  // locks of the C library or of the allocator, and a process forked meanwhile would
  // inherit them taken for ever: glibc resets its own in the child, but an allocator
  // that does not (AddressSanitizer's, among others) then hangs the child's first
  // thread start.
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.ended.wait(lock, [&] { return s.running == workers_; });
}

void WorkerPool::run_job(std::size_t count, Trampoline call, void* context, PollTrampoline poll,
                         void* poll_context) {
  if (count == 0) return;
  // In a forked process the workers are absent: start new ones (the shared part goes
  // untouched, see the destructor). A start that failed left no shared part, so every
  // later job tries again, until one succeeds.
  if (!shared_ || forks_so_far() != forks_at_start_) {
    shared_ = nullptr;
    start();
  }
  Shared& s = *shared_;
  // A worker may still be leaving the previous job; its fields change only when none is
  // inside. It is usually on its way out already: wait for it without sleeping first.
  spin_until([&] { return s.inside.load() == 0; }, kCallerSpin);
  std::unique_lock lock(s.mutex);
  s.ended.wait(lock, [&] { return s.inside.load() == 0; });
  s.call = call;
  s.context = context;
  s.count.store(count, std::memory_order_relaxed);
  s.next.store(0, std::memory_order_relaxed);
  s.completed.store(0, std::memory_order_relaxed);
  s.failed.store(false, std::memory_order_relaxed);
  s.failure = nullptr;
  s.job.fetch_add(1, std::memory_order_release);
  const std::size_t wake = std::min(count, s.sleeping);
  lock.unlock();
  if (wake == workers_) {
    s.posted.notify_all();
  } else {
    for (std::size_t i = 0; i < wake; ++i) s.posted.notify_one();
  }

  poll_until_ended(s, count, poll, poll_context);
  if (!s.failed.load()) return;
  lock.lock();
  s.ended.wait(lock, [&] { return s.job_ended(); });
  if (std::exception_ptr failure = std::exchange(s.failure, nullptr)) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

void WorkerPool::poll_until_ended(Shared& s, std::size_t count, PollTrampoline poll, void* poll_context) {
  for (;;) {
    // Read before polling: a call that ends after this read is seen by the wait below,
    // one that ended before it by the poll.
    const std::size_t seen = s.completed.load();
    while (poll(poll_context)) {
    }
    if (seen == count || s.failed.load()) return;
    if (spin_until([&] { return s.completed.load() != seen || s.failed.load(); }, kCallerSpin)) continue;
    std::unique_lock lock(s.mutex);
    // Raised before `completed` is read again, and read by a worker after it counted its
    // call (both sequentially consistent): either the read below sees that call, or the
    // worker sees the flag and wakes this wait through the mutex.
    s.caller_waiting.store(true);
    s.ended.wait(lock, [&] { return s.completed.load() != seen || s.job_ended(); });
    s.caller_waiting.store(false);
  }
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  {
    const std::lock_guard lock(s.mutex);
    ++s.running;
  }
  s.ended.notify_all();
  std::uint64_t seen = 0;
  for (;;) {
    if (spin_until([&] { return s.job.load(std::memory_order_relaxed) != seen || s.stop.load(); }, kWorkerSpin) &&
        !s.stop.load()) {
      // A job that the others have taken every call of already is left without the
      // mutex, so that a short job does not have every spinning worker queue for it.
      const std::uint64_t job = s.job.load(std::memory_order_acquire);
      if (s.drained()) {
        seen = job;
        continue;
      }
    }
    // Every spinning worker comes here at once when a job is posted; the caller and
    // the others hold the mutex only to read or write a few fields.
    lock_spinning(s.mutex, kPoolJoinSpin);
    std::unique_lock lock(s.mutex, std::adopt_lock);
    if (s.job.load(std::memory_order_relaxed) == seen && !s.stop.load()) {
      ++s.sleeping;
      s.posted.wait(lock, [&] { return s.job.load(std::memory_order_relaxed) != seen || s.stop.load(); });
      --s.sleeping;
    }
    if (s.stop.load()) return;
    seen = s.job.load(std::memory_order_relaxed);
    if (s.drained()) continue;  // the others took every call already
    ++s.inside;
    const auto call = s.call;
    void* const context = s.context;
    const std::size_t count = s.count.load(std::memory_order_relaxed);
    lock.unlock();

    std::exception_ptr failure;
    while (!s.failed.load(std::memory_order_relaxed)) {
      const std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      try {
        call(context, i);
      } catch (...) {
        failure = std::current_exception();
        s.failed.store(true);
      }
      s.completed.fetch_add(1);
      if (s.caller_waiting.load()) {
        // Taking the mutex makes sure the caller, which raised the flag under it, is
        // already waiting when it is told.
        { const std::lock_guard wake(s.mutex); }
        s.ended.notify_all();
      }
    }

    lock.lock();
    if (failure && !s.failure) s.failure = std::move(failure);
    --s.inside;
    // The caller may be waiting for the job's end, or for the last worker to leave it.
    s.ended.notify_all();
  }
}

}  // namespace tarq::detail
