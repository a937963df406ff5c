// The note analysis engine: one mono 44.1 kHz stream in, one analysed frame
// every 256 samples out.
//
// Usage:
//   AnalysisEngine* e = CreateAnalysisEngine(jobFolder);   // loads or builds
//   for each sample x:                                     // "notePatz" and
//     if (AnalyseSample(e, x)) { read EngineNoteVector(e),  // "hrmDet.bin"
//                                EngineLevel(e), ... }      // in jobFolder
//   FreeAnalysisEngine(e);
//
// Each completed frame leaves its results in the engine until the next frame
// overwrites them: the 720 smoothed note strengths (cell n = 27.5 * 2^(n/120)
// Hz), the frame level, the cumulative log-area values of the order-64
// linear prediction, and the resynthesized signal in a ring indexed by the
// sample counter.
//
// Thread contract: an engine belongs to one thread (the job's worker).
// CreateAnalysisEngine allocates and may take minutes when the pattern or
// detector files are missing (progress goes to the shared status text).
// AnalyseSample never allocates, locks or does file I/O. The accessors are
// cheap and only valid on the engine's own thread.
//
// The high-pass, the framer, the sample counter and the audio ring run on
// across every file fed to one engine; nothing is reset between files.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tsc {

constexpr int kNoteCount = 720;          // note cells per frame
constexpr int kEngineHop = 256;          // samples between frames
constexpr int kLpcOrder = 64;            // order of the linear prediction
constexpr int kAudioRingSize = 65536;    // entries of the synthesis ring
constexpr int kStageTimerCount = 5;      // FFTcopy, FFT, Smooth, NoteDetect, LPC
constexpr int kStageTimerRing = 4096;    // tick deltas kept per timer

// Processor-tick timer of one analysis stage.
struct StageTimer {
  uint32_t ring[kStageTimerRing];  // last deltas, indexed by count & 0xFFF
  uint32_t count;                  // frames measured (Tick)
  uint32_t start;                  // low 32 bits of the tick counter at Start
  uint64_t total;                  // sum of all deltas
  const char* name;                // "FFTcopy", "FFT", "Smooth", "NoteDetect", "LPC"
};

void StageTimerStart(StageTimer* t);
void StageTimerStop(StageTimer* t);
void StageTimerTick(StageTimer* t);
// total / count (integer division); 0 for a timer never measured.
uint64_t StageTimerAverage(const StageTimer* t);

struct AnalysisEngine;

// Builds an engine whose pattern file "notePatz" and detector file
// "hrmDet.bin" live in dataDir (loaded when complete, otherwise computed and
// saved there under a temporary name, then renamed). Reads bassDb from the
// process-wide engine options now; compressionDb is read every frame.
// Returns null when the memory cannot be had.
[[nodiscard]] AnalysisEngine* CreateAnalysisEngine(const std::filesystem::path& dataDir);
// Releases everything the engine owns. Null is accepted.
void FreeAnalysisEngine(AnalysisEngine* engine);

// Feeds one sample. Returns 1 when a frame was analysed with this sample
// (samples 0, 256, 512, ... counted from the engine's creation), else 0.
int AnalyseSample(AnalysisEngine* engine, float x);

// Batched form of AnalyseSample over n samples: the same results, byte for
// byte, whatever the batch size and thread count. The input side (high-pass,
// framing) runs ahead until `batch` frames are due; the frames are analysed
// together (each pattern row read once per batch, the frames spread over the
// engine's workers); then the output side runs sample by sample. After each
// analysed frame, in order, sink(user, engine) is called with the engine's
// results, sample counter and audio ring as AnalyseSample leaves them after
// that frame's sample. When AnalyseBlock returns, the engine is in the state
// AnalyseSample would leave after the same samples (nothing stays pending),
// so the two may be mixed. The slideband compression of a frame is read when
// the frame's sample is fed. Returns the number of frames analysed.
using FrameSink = void (*)(void* user, const AnalysisEngine* engine);
int AnalyseBlock(AnalysisEngine* engine, const float* x, int n, FrameSink sink, void* user);

constexpr int kMaxBatchFrames = 32;
constexpr int kDefaultBatchFrames = 16;
constexpr int kMaxEngineThreads = 64;
// Sets AnalyseBlock's batch size (1 ... kMaxBatchFrames) and worker count
// (1 ... kMaxEngineThreads, the calling thread included; helpers beyond the
// first run niceIncrement steps below the caller's priority when it is > 0).
// Allocates the slots and starts the threads: call it at the start of a job,
// not per block. AnalyseBlock configures (kDefaultBatchFrames, 1 thread) by
// itself when this was never called. Returns 1, or 0 when memory or a thread
// could not be had (the engine then keeps working with one thread).
int ConfigureEngineBatch(AnalysisEngine* engine, int batch, int threads, int niceIncrement);

// Results of the last analysed frame.
const float* EngineNoteVector(const AnalysisEngine* engine);  // kNoteCount floats
float EngineLevel(const AnalysisEngine* engine);              // frame level v
// kLpcOrder + 1 doubles: [j] = cumulative log-area value A[j]; the column
// uses A[1] ... A[64] (A[64] is always 0).
const double* EngineLogArea(const AnalysisEngine* engine);

// Samples consumed so far, the current one included.
uint64_t EngineSampleCounter(const AnalysisEngine* engine);
// kAudioRingSize resynthesized samples; sample number c is at c & 0xFFFF.
const float* EngineAudioRing(const AnalysisEngine* engine);
int EngineHop(const AnalysisEngine* engine);  // kEngineHop
// The five stage timers in report order; index 0 ... kStageTimerCount - 1.
const StageTimer* EngineStageTimer(const AnalysisEngine* engine, int index);

}  // namespace tsc
