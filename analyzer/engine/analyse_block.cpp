// AnalyseBlock: the frames of a block analysed in batches, on the engine's
// workers, with results identical to AnalyseSample's.
//
// A batch runs in three steps:
//  1. input side, in sample order on the calling thread: high-pass and
//     framing run ahead of the output until `batch` frames are due; each due
//     frame is copied into a slot of its own (two sets of slots, so the next
//     batch can be framed while one is analysed);
//  2. analysis, one item per pair of slots: the spectra, resynthesis and
//     linear prediction of both frames (their envelope smoothers
//     interleaved), then the note detection of both with each pattern row
//     read once for the pair (the row stays in the first-level cache while
//     both spectra are matched against it);
//  3. output side, in sample order on the calling thread: overlap-add, the
//     audio ring and the sample counter, and the sink after each frame.
// The calling thread frames the next batch and writes out the previous one
// while the helpers analyse the current one, then joins them.
// Every frame is computed by the same code on its own data whoever runs it,
// so neither the thread count nor the batch size changes a single bit.
#include <cstdint>
#include <cstring>
#include <new>

#include "analyzer/core/alloc_log.h"
#include "analyzer/engine/engine_internal.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/engine/worker_pool.h"

namespace tsc {

namespace {

size_t Aligned(size_t bytes) { return (bytes + 63) & ~size_t{63}; }

}  // namespace

// One set of frame slots: a batch's frames and their results.
struct SlotSet {
  float* frame[kMaxBatchFrames];  // 2 * kEngineFrame floats: the frame, then its resynthesis
  float* P2[kMaxBatchFrames];     // kEngineBins
  float* raw[kMaxBatchFrames];    // kNoteCount raw strengths
  double* LA[kMaxBatchFrames];    // kLpcOrder + 1
  float level[kMaxBatchFrames];
  double floor[kMaxBatchFrames];     // whitening floor t when the frame was due
  uint32_t offset[kMaxBatchFrames];  // the frame's sample, counted from the batch's first
  int frames;                        // slots in use
  uint32_t samples;                  // samples of the batch (framed, not yet output)
  EngineBatch* owner;
};

struct EngineBatch {
  void* storage;  // LoggedAlloc block behind every array below
  int batch;
  int threads;
  WorkerPool* pool;
  SlotSet sets[2];
  // Per worker: one scratch for each frame of a pair.
  FrameScratch scratch[kMaxEngineThreads][2];
  StageTimer* timers;  // threads * kStageTimerCount
  const AnalysisEngine* engine;
};

void FreeEngineBatch(AnalysisEngine* e) {
  EngineBatch* b = e->batch;
  if (b == nullptr) return;
  FreeWorkerPool(b->pool);
  for (int w = 0; w < b->threads; ++w) {
    FreeLpcSolver(b->scratch[w][0].lpc);
    FreeLpcSolver(b->scratch[w][1].lpc);
  }
  LoggedFree(b->storage);
  delete b;
  e->batch = nullptr;
}

int ConfigureEngineBatch(AnalysisEngine* e, int batch, int threads, int niceIncrement) {
  if (e == nullptr) return 0;
  FreeEngineBatch(e);
  if (batch < 1) batch = 1;
  if (batch > kMaxBatchFrames) batch = kMaxBatchFrames;
  if (threads < 1) threads = 1;
  if (threads > kMaxEngineThreads) threads = kMaxEngineThreads;

  const size_t slotBytes = Aligned(sizeof(float) * 2 * kEngineFrame) + Aligned(sizeof(float) * kEngineBins) +
                           Aligned(sizeof(float) * kNoteCount) + Aligned(sizeof(double) * (kLpcOrder + 1));
  const size_t scratchBytes = 3 * Aligned(sizeof(float) * 2 * kEngineFft) +
                              Aligned(sizeof(float) * kEngineBins) + Aligned(sizeof(double) * 256) +
                              Aligned(sizeof(double) * (kLpcOrder + 1));
  const size_t total =
      2 * static_cast<size_t>(batch) * slotBytes +
      static_cast<size_t>(threads) * (2 * scratchBytes + Aligned(sizeof(StageTimer) * kStageTimerCount)) + 64;

  auto* b = new (std::nothrow) EngineBatch();
  if (b == nullptr) return 0;
  b->storage = LoggedAlloc(total);
  if (b->storage == nullptr) {
    delete b;
    return 0;
  }
  std::memset(b->storage, 0, total);
  char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(b->storage) + 63) & ~uintptr_t{63});
  auto take = [&p](size_t bytes) {
    char* at = p;
    p += Aligned(bytes);
    return at;
  };
  b->batch = batch;
  b->threads = threads;
  for (SlotSet& set : b->sets) {
    set.owner = b;
    for (int s = 0; s < batch; ++s) {
      set.frame[s] = reinterpret_cast<float*>(take(sizeof(float) * 2 * kEngineFrame));
      set.P2[s] = reinterpret_cast<float*>(take(sizeof(float) * kEngineBins));
      set.raw[s] = reinterpret_cast<float*>(take(sizeof(float) * kNoteCount));
      set.LA[s] = reinterpret_cast<double*>(take(sizeof(double) * (kLpcOrder + 1)));
    }
  }
  b->timers = reinterpret_cast<StageTimer*>(take(sizeof(StageTimer) * kStageTimerCount * threads));
  bool ok = true;
  for (int w = 0; w < 2 * threads; ++w) {
    FrameScratch& s = b->scratch[w / 2][w % 2];
    s.X = reinterpret_cast<float*>(take(sizeof(float) * 2 * kEngineFft));
    s.Y = reinterpret_cast<float*>(take(sizeof(float) * 2 * kEngineFft));
    s.Z = reinterpret_cast<float*>(take(sizeof(float) * 2 * kEngineFft));
    s.P = reinterpret_cast<float*>(take(sizeof(float) * kEngineBins));
    s.r = reinterpret_cast<double*>(take(sizeof(double) * 256));
    s.k = reinterpret_cast<double*>(take(sizeof(double) * (kLpcOrder + 1)));
    s.timers = b->timers + (w / 2) * kStageTimerCount;
    s.lpc = CreateLpcSolver();
    if (s.lpc == nullptr) ok = false;
  }
  b->pool = CreateWorkerPool(threads, niceIncrement);
  if (b->pool == nullptr) ok = false;
  e->batch = b;
  if (!ok) {
    FreeEngineBatch(e);
    if (threads > 1) ConfigureEngineBatch(e, batch, 1, 0);  // keep going on the calling thread
    return 0;
  }
  return 1;
}

namespace {

// Slots 2 * pair and 2 * pair + 1 of a set (the last pair of an odd batch
// has one).
void PairItem(void* context, int pair, int worker) {
  SlotSet* set = static_cast<SlotSet*>(context);
  EngineBatch* b = set->owner;
  const AnalysisEngine* e = b->engine;
  const int f = 2 * pair;
  const FrameScratch* s = b->scratch[worker];
  const FrameOutput out0{set->P2[f], &set->level[f], set->LA[f]};
  const int frames = f + 1 < set->frames ? 2 : 1;
  if (frames == 2) {
    const FrameOutput out1{set->P2[f + 1], &set->level[f + 1], set->LA[f + 1]};
    AnalyseFramePairSpectra(e, s[0], s[1], set->frame[f], set->frame[f + 1], set->floor[f], set->floor[f + 1],
                            out0, out1);
  } else {
    AnalyseFrameSpectra(e, s[0], set->frame[f], set->floor[f], out0);
  }
  StageTimer* timer = &s[0].timers[kTimerNoteDetect];
  StageTimerStart(timer);
  DetectNotesBatch(e, set->P2 + f, frames, 0, kNoteCount, set->raw + f);
  StageTimerStop(timer);
}

// Adds the workers' stage ticks of a batch to the engine's timers and counts
// its frames.
void MergeTimers(AnalysisEngine* e, EngineBatch* b, int frames) {
  if (frames <= 0) return;
  for (int i = 0; i < kStageTimerCount; ++i) {
    StageTimer* t = &e->timers[i];
    uint64_t ticks = 0;
    for (int w = 0; w < b->threads; ++w) {
      StageTimer* own = &b->scratch[w][0].timers[i];
      ticks += own->total;
      own->total = 0;
    }
    t->ring[t->count & (kStageTimerRing - 1)] = static_cast<uint32_t>(ticks / static_cast<uint64_t>(frames));
    t->total += ticks;
    t->count += static_cast<uint32_t>(frames);
  }
}

// Step 1 for x[0 ... n-1]: frames samples until `batch` frames are due (a
// due frame beyond that is left for the next batch). `before` samples were
// framed earlier and are not yet output. Returns the samples taken.
uint32_t FrameInput(AnalysisEngine* e, SlotSet* set, uint32_t before, const float* x, int n) {
  EngineBatch* b = e->batch;
  StftFramer* f = &e->framer;
  const uint32_t hop = static_cast<uint32_t>(f->hop);
  const EngineOptions& options = GlobalEngineOptions();
  uint32_t taken = 0;
  int frames = 0;
  while (static_cast<int>(taken) < n) {
    const uint32_t ahead = before + taken;
    const bool due = (static_cast<uint32_t>(f->hopPhase) + ahead) % hop == 0;
    if (due && frames == b->batch) break;
    const float h = HighPassStep(&e->highPass, x[taken]);
    // With every slot taken no frame is due here (checked above).
    float* slot = frames < b->batch ? set->frame[frames] : nullptr;
    if (FramerPushAhead(f, ahead, h, slot) != nullptr) {
      set->offset[frames] = taken;
      set->floor[frames] = WhiteningFloor(options.compressionDb.load(std::memory_order_relaxed));
      ++frames;
    }
    ++taken;
  }
  set->frames = frames;
  set->samples = taken;
  return taken;
}

// Step 3 for a set whose frames are analysed.
void WriteOutput(AnalysisEngine* e, SlotSet* set, FrameSink sink, void* user) {
  StftFramer* f = &e->framer;
  int slot = 0;
  for (uint32_t j = 0; j < set->samples; ++j) {
    const float* frame = slot < set->frames && set->offset[slot] == j ? set->frame[slot] : nullptr;
    const float y = FramerOutputWith(f, frame);
    e->audioRing[e->sampleCounter & (kAudioRingSize - 1)] = y;
    e->sampleCounter += 1;
    if (frame != nullptr) {
      SmoothNoteAxis(set->raw[slot], e->noteVector);
      e->level = set->level[slot];
      std::memcpy(e->LA, set->LA[slot], sizeof(double) * (kLpcOrder + 1));
      ++slot;
      if (sink) sink(user, e);
    }
  }
  set->samples = 0;
  set->frames = 0;
}

void StartAnalysis(EngineBatch* b, SlotSet* set) { PoolStart(b->pool, (set->frames + 1) / 2, PairItem, set); }

void FinishAnalysis(AnalysisEngine* e, EngineBatch* b, SlotSet* set) {
  PoolFinish(b->pool);
  MergeTimers(e, b, set->frames);
}

}  // namespace

int AnalyseBlock(AnalysisEngine* e, const float* x, int n, FrameSink sink, void* user) {
  if (e == nullptr || n <= 0) return 0;
  if (e->batch == nullptr) ConfigureEngineBatch(e, kDefaultBatchFrames, 1, 0);
  EngineBatch* b = e->batch;
  if (b == nullptr) {
    // No memory for the slots: the per-sample path gives the same results.
    int frames = 0;
    for (int i = 0; i < n; ++i) {
      if (AnalyseSample(e, x[i])) {
        ++frames;
        if (sink) sink(user, e);
      }
    }
    return frames;
  }
  b->engine = e;
  SlotSet* cur = &b->sets[0];
  SlotSet* next = &b->sets[1];
  int done = 0, total = 0;
  done += static_cast<int>(FrameInput(e, cur, 0, x, n));
  StartAnalysis(b, cur);
  done += static_cast<int>(FrameInput(e, next, cur->samples, x + done, n - done));
  FinishAnalysis(e, b, cur);
  for (;;) {
    // `cur` is analysed, `next` framed (possibly empty).
    if (next->samples > 0) StartAnalysis(b, next);
    total += cur->frames;
    WriteOutput(e, cur, sink, user);
    if (next->samples == 0) break;
    done += static_cast<int>(FrameInput(e, cur, next->samples, x + done, n - done));
    FinishAnalysis(e, b, next);
    SlotSet* t = cur;
    cur = next;
    next = t;
  }
  return total;
}

}  // namespace tsc
