// A small pool of worker threads for the engine's batched frame analysis.
//
// PoolFor runs fn(context, item, worker) for every item of [0, count) on the
// calling thread (worker 0) and the pool's helper threads (workers 1 ...
// threads-1), and returns when every item is done. Items are handed out in
// ascending order as workers become free, so callers must make each item's
// result independent of which worker ran it.
//
// Thread contract: one thread drives a pool (CreateWorkerPool, PoolFor,
// FreeWorkerPool); the helpers only run items. Creating and freeing start and
// join threads; PoolFor allocates nothing.
#pragma once

namespace tsc {

struct WorkerPool;

using PoolItemFunction = void (*)(void* context, int item, int worker);

// threads >= 1 (1: no helper thread, PoolFor runs everything itself).
// niceIncrement > 0 lowers the helpers' scheduling priority by that much
// (the calling thread keeps its own). Null when a thread cannot be started.
[[nodiscard]] WorkerPool* CreateWorkerPool(int threads, int niceIncrement);
// Stops and joins the helpers. Null is accepted.
void FreeWorkerPool(WorkerPool* pool);
int WorkerPoolThreads(const WorkerPool* pool);

void PoolFor(WorkerPool* pool, int count, PoolItemFunction fn, void* context);

// PoolFor in two halves, so the calling thread can do other work while the
// helpers start on the items: PoolStart hands the items to the helpers and
// returns at once; PoolFinish makes the calling thread take the items still
// left and returns when all are done. Every PoolStart is followed by one
// PoolFinish before the next round. A pool without helpers runs nothing in
// PoolStart and everything in PoolFinish; a null pool runs nothing.
void PoolStart(WorkerPool* pool, int count, PoolItemFunction fn, void* context);
void PoolFinish(WorkerPool* pool);

// Processor cores this process may run on (at least 1).
int AvailableCores();

}  // namespace tsc
