#pragma once
// Short waits without sleeping. A thread that sleeps on a lock or a flag is woken
// through the kernel, which costs microseconds (tens of them in a virtual machine); the
// engine's locks are held for a few instructions (the pool's) or for one node's
// evaluation (a node's), so a waiter first spins for a bounded while.

#include <mutex>

namespace tarq::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Locks `mutex` (any Lockable), trying it `tries` times, a few pauses apart, before
// blocking on it. The lock taken is the mutex's own, so nothing else changes for its
// other users.
template <class Lockable>
void lock_spinning(Lockable& mutex, unsigned tries) {
  for (unsigned i = 0; i < tries; ++i) {
    if (mutex.try_lock()) return;
    for (int k = 0; k < 8; ++k) cpu_relax();
  }
  mutex.lock();
}

}  // namespace tarq::detail
