#pragma once
// Short waits without sleeping. A thread that sleeps on a lock or a flag is woken
// through the kernel, which costs microseconds (tens of them in a virtual machine); the
// engine's locks are held for a few instructions (the pool's) or for one node's
// evaluation (a node's), so a waiter first spins for a bounded while.
//
// Every spin of the core is bounded by wall time, with its limit below: what one pause
// instruction costs varies tenfold between processors (about 10 cycles on some x86
// cores, about 140 on others), so a limit counted in pauses would not be one.

#include <chrono>
#include <thread>

namespace tarq::detail {

// ---- The limits ----------------------------------------------------------------------

// A thread waiting for a node's lock: the node is usually being evaluated by one of the
// engine's workers, which releases it within microseconds to a few milliseconds, so a
// few hundred microseconds catch most of those without the wake-up.
inline constexpr std::chrono::microseconds kNodeLockSpin{500};
// A worker joining a job, on the pool's mutex: every spinning worker takes it at once
// when a job is posted, each for a few instructions.
inline constexpr std::chrono::microseconds kPoolJoinSpin{125};
// A worker that has run out of calls, and a caller whose job is under way, before they
// sleep: long enough to catch the next job, or the end of a short one, without the cost
// of a sleep and a wake-up, when ticks come back to back.
inline constexpr std::chrono::microseconds kWorkerSpin{100};
inline constexpr std::chrono::microseconds kCallerSpin{100};

// ---- The loops -----------------------------------------------------------------------

// Tells the processor that this thread is spinning: it spends less power and leaves
// more of the core to a sibling hardware thread. Nothing where the processor has no
// such hint.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The clock is read once every this many rounds of a spin, so that reading it costs
// little next to the spin itself.
inline constexpr unsigned kRoundsPerClockRead = 64;

// Spins for up to `limit` until `done()` holds, yielding the processor now and then so
// that a spinning thread does not keep a busy one from running. True when it held.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if (i % kRoundsPerClockRead == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    } else {
      cpu_relax();
    }
  }
}

// Locks `mutex` (any Lockable), trying it for up to `limit`, a few pauses apart, before
// blocking on it. The lock taken is the mutex's own, so nothing else changes for its
// other users. The clock is first read once the first round of tries has failed, so
// that the short waits, the most common, never read it; the spin then lasts `limit`
// from there.
template <class Lockable>
void lock_spinning(Lockable& mutex, std::chrono::microseconds limit) {
  // Pauses between two tries: a try writes the mutex's cache line, which its holder
  // needs too.
  constexpr int kPausesPerTry = 8;
  constexpr unsigned kTriesPerClockRead = kRoundsPerClockRead / kPausesPerTry;
  if (mutex.try_lock()) return;
  std::chrono::steady_clock::time_point deadline;
  for (unsigned i = 1;; ++i) {
    for (int k = 0; k < kPausesPerTry; ++k) cpu_relax();
    if (mutex.try_lock()) return;
    if (i % kTriesPerClockRead == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (i == kTriesPerClockRead) {
        deadline = now + limit;
      } else if (now > deadline) {
        break;
      }
    }
  }
  mutex.lock();
}

}  // namespace tarq::detail
