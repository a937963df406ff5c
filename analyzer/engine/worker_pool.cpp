/*
 * Runs batches of numbered items on the calling thread plus helper threads that sleep between
 * rounds. The driver publishes a round under the lock: the function, context, count and its own
 * MXCSR. It then resets the shared item counter, bumps the round number and wakes the helpers.
 * Every worker claims items from the atomic counter until it passes count. Each helper decrements
 * busy when it runs dry, and the driver, after draining items itself in PoolFinish, waits on done
 * until busy is zero, so PoolStart and PoolFinish must alternate.
 */
#include "analyzer/engine/worker_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tsc {

struct WorkerPool {
  int threads = 1;
  std::vector<std::thread> helpers;

  std::mutex lock;
  std::condition_variable wake;  // helpers: a new round or the end
  std::condition_variable done;  // driver: every helper finished the round
  uint64_t round = 0;            // under lock
  int busy = 0;                  // helpers still in the round, under lock
  bool stop = false;             // under lock

  // The round's work, written by the driver before it starts the round.
  PoolItemFunction fn = nullptr;
  void* context = nullptr;
  int count = 0;
  unsigned csr = 0;  // the driver's MXCSR (rounding, flush-to-zero), taken over by the helpers
  // The next unclaimed item, reset to 0 each round. Workers overshoot it by one each when they run
  // out, which is harmless because such items are discarded.
  std::atomic<int> next{0};
};

namespace {

void RunItems(WorkerPool* p, int worker) {
  for (;;) {
    // Relaxed order is enough: fn, context and count were written under the lock, which each
    // helper took when it saw the new round.
    const int item = p->next.fetch_add(1, std::memory_order_relaxed);
    if (item >= p->count) return;
    p->fn(p->context, item, worker);
  }
}

void HelperLoop(WorkerPool* p, int worker, int niceIncrement) {
  if (niceIncrement > 0) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), now + niceIncrement);
  }
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p->lock);
      // Waiting for a changed round number rather than a flag means a notify sent before this
      // helper began waiting is not lost.
      p->wake.wait(hold, [&] { return p->stop || p->round != seen; });
      if (p->stop) return;
      seen = p->round;
    }
    // Every item computes as the driver's thread would: same rounding and
    // denormal modes.
    _mm_setcsr(p->csr);
    RunItems(p, worker);
    std::lock_guard<std::mutex> hold(p->lock);
    // Only the last helper out signals. The driver re-checks busy under the lock, so a signal sent
    // before it waits is not missed.
    if (--p->busy == 0) p->done.notify_one();
  }
}

}  // namespace

WorkerPool* CreateWorkerPool(int threads, int niceIncrement) {
  auto* p = new WorkerPool;
  // Worker 0 is the calling thread, so a pool of N threads starts N - 1 helpers; values below 1
  // become 1.
  p->threads = threads < 1 ? 1 : threads;
  try {
    for (int w = 1; w < p->threads; ++w) p->helpers.emplace_back(HelperLoop, p, w, niceIncrement);
  } catch (...) {
    FreeWorkerPool(p);
    return nullptr;
  }
  return p;
}

void FreeWorkerPool(WorkerPool* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->stop = true;
  }
  p->wake.notify_all();
  for (std::thread& t : p->helpers) t.join();
  delete p;
}

int WorkerPoolThreads(const WorkerPool* p) { return p == nullptr ? 1 : p->threads; }

void PoolStart(WorkerPool* p, int count, PoolItemFunction fn, void* context) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->fn = fn;
    p->context = context;
    p->count = count;
    p->csr = _mm_getcsr();
    p->next.store(0, std::memory_order_relaxed);
    // Every helper must pass through the round and decrement busy, even one that finds no item
    // left, before PoolFinish can return.
    p->busy = static_cast<int>(p->helpers.size());
    if (!p->helpers.empty()) ++p->round;
  }
  if (!p->helpers.empty()) p->wake.notify_all();
}

void PoolFinish(WorkerPool* p) {
  if (p == nullptr) return;
  RunItems(p, 0);
  std::unique_lock<std::mutex> hold(p->lock);
  p->done.wait(hold, [&] { return p->busy == 0; });
}

void PoolFor(WorkerPool* p, int count, PoolItemFunction fn, void* context) {
  if (count <= 0) return;
  if (p == nullptr || p->helpers.empty() || count == 1) {
    for (int i = 0; i < count; ++i) fn(context, i, 0);
    return;
  }
  PoolStart(p, count, fn, context);
  PoolFinish(p);
}

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tsc
