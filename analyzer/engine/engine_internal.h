// The AnalysisEngine block and the per-frame kernels, for the engine's own
// sources, tests and benchmarks. Other code uses analysis_engine.h.
#pragma once

#include <cstdint>

#include "analyzer/dsp/fft.h"
#include "analyzer/engine/analysis_engine.h"
#include "analyzer/engine/detector_data.h"
#include "analyzer/engine/framer.h"
#include "analyzer/engine/lpc.h"
#include "analyzer/engine/note_patterns.h"

namespace tsc {

constexpr int kEngineFft = 8192;        // transform points
constexpr int kEngineBins = 4096;       // bins used (0 ... fs/2)
constexpr int kEngineFrame = 4096;      // samples per frame
constexpr int kLowEdgeNote = 90;        // notes up to here use only PatB
constexpr int kSplitNote = 280;         // notes from here use only PatA
constexpr int kPackedCapacity = kNoteCount * kPatternMaxLength;

struct EngineBatch;

// One job's engine: every table and buffer, allocated once and zero-filled.
struct alignas(64) AnalysisEngine {
  void* allocation;  // raw block from the allocation log

  // Per-frame spectra (interleaved complex) and per-bin tables.
  alignas(64) float X[2 * kEngineFft];     // transform of the frame
  alignas(64) float Y[2 * kEngineFft];     // whitened, bass-boosted spectrum
  alignas(64) float Z[2 * kEngineFft];     // floored spectrum -> autocorrelation
  alignas(64) float P[kEngineBins];        // power, then its envelope
  alignas(64) float P2[kEngineBins];       // 0.1 * power of Y
  alignas(64) float smoothCoef[kEngineBins];
  alignas(64) float bassGain[kEngineBins];
  alignas(64) float bassGainInv[kEngineBins];
  alignas(64) float floorWeight[kEngineBins];
  alignas(64) float lowBlend[kEngineBins];

  double r[256];                 // normalised autocorrelation
  double k[kLpcOrder + 1];       // reflection coefficients, k[0] = 1
  double LA[kLpcOrder + 1];      // cumulative log-area values, LA[64] = 0

  // Note patterns split at notes 90 ... 280, and for the fast detection the
  // per-note sum PatA + PatB packed back to back (each run padded with zeros
  // to a multiple of 16 floats).
  alignas(64) float patA[kNoteCount][kPatternBins];
  alignas(64) float patB[kNoteCount][kPatternBins];
  int32_t patternLength[kNoteCount];
  int32_t packedOffset[kNoteCount];
  int32_t packedLength[kNoteCount];
  alignas(64) float packed[kPackedCapacity];
  int32_t lowEdge;
  int32_t splitNote;

  alignas(64) float noteVector[kNoteCount];
  float level;
  alignas(64) float audioRing[kAudioRingSize];
  uint64_t sampleCounter;

  LpcSolver* lpc;
  int32_t lpcOrder;
  StageTimer timers[kStageTimerCount];
  const FftPlanFloat* fftTable;
  const FftPlanDouble* fftTableDouble;

  HighPassCascade highPass;
  StftFramer framer;
  DetectorData detector;

  EngineBatch* batch;  // AnalyseBlock's frame slots, scratch and workers (null until configured)
};

enum StageTimerIndex { kTimerFftCopy = 0, kTimerFft, kTimerSmooth, kTimerNoteDetect, kTimerLpc };

// Creates the engine for an explicit sample rate (CreateAnalysisEngine uses
// 44100).
AnalysisEngine* CreateAnalysisEngineWith(const std::filesystem::path& dataDir, float fs);

// Fills the per-bin tables from bassDb (dB).
void FillEngineTables(AnalysisEngine* e, float fs, float bassDb);
// Splits plain patterns (held in patA on entry) into PatA / PatB and packs
// their sums for the fast detection.
void SplitNotePatterns(AnalysisEngine* e);

// Note strengths of P2: the plain form (four partial sums per pattern part,
// PatB below note 280; lowPart receives the PatB part) and the fast form
// over the packed sums (same values within float rounding).
void DetectNotes(const AnalysisEngine* e, float* strengths, float* lowPart);
void DetectNotesFast(const AnalysisEngine* e, float* strengths);
// The fast form with a chosen kernel; false when the processor lacks it.
enum class DotKernel { kSse2, kAvx2 };
bool DetectNotesPacked(const AnalysisEngine* e, float* strengths, DotKernel kernel);

// Two centred moving averages along the note axis (7, then 5 points), edges
// extended; raw has kNoteCount values.
void SmoothNoteAxis(const float* raw, float* out);

// The four-stage envelope smoother across frequency, in place on p.
void SmoothSpectrum(float* p, const float* coef, int bins);

// The batched form of DetectNotesFast: strengths[f][n] for frames f <
// frames and notes noteBegin <= n < noteEnd, each pattern row read once for
// all frames; every value equals DetectNotesFast's for that frame's P2
// (64-byte aligned arrays).
void DetectNotesBatch(const AnalysisEngine* e, const float* const* p2, int frames, int noteBegin, int noteEnd,
                      float* const* strengths);

// Work arrays of one frame analysis (the engine's own for AnalyseSample, one
// set per worker for AnalyseBlock).
struct FrameScratch {
  float* X;   // 2 * kEngineFft
  float* Y;   // 2 * kEngineFft
  float* Z;   // 2 * kEngineFft
  float* P;   // kEngineBins
  double* r;  // 256
  double* k;  // kLpcOrder + 1
  LpcSolver* lpc;
  StageTimer* timers;  // kStageTimerCount
};
// Where one frame's results go.
struct FrameOutput {
  float* P2;  // kEngineBins, 64-byte aligned
  float* level;
  double* LA;  // kLpcOrder + 1
};

// t = 10^(-compressionDb / 10), the whitening floor.
double WhiteningFloor(float compressionDb);
// Steps A-F and I-J of one frame (all but the note detection, which reads
// only P2): the frame is replaced by its resynthesis.
void AnalyseFrameSpectra(const AnalysisEngine* e, const FrameScratch& s, float* frame, double t,
                         const FrameOutput& out);
// AnalyseFrameSpectra of two frames, each with its own scratch, the two
// envelope smoothers interleaved (same values as one at a time).
void AnalyseFramePairSpectra(const AnalysisEngine* e, const FrameScratch& s0, const FrameScratch& s1,
                             float* frame0, float* frame1, double t0, double t1, const FrameOutput& out0,
                             const FrameOutput& out1);
// SmoothSpectrum on two spectra at once.
void SmoothSpectrumPair(float* p0, float* p1, const float* coef, int bins);
// The whole analysis of one frame (steps of AnalyseSample when a frame is due).
void AnalyseFrame(AnalysisEngine* e, float* frame);

// Frees AnalyseBlock's slots, scratch and workers (FreeAnalysisEngine does).
void FreeEngineBatch(AnalysisEngine* e);

// The per-frame vector kernels of AnalyseFrameSpectra (16-byte aligned arrays).
// Sum of x[0 ... n-1] (n a multiple of 4) in double.
double SumOf(const float* x, int n);
// x[0 ... 4095] as real parts of 8192 complex points, the rest zero.
void LoadFrame(const float* frame, float* X);
// P[k] = re^2 + im^2 of X (double, stored as float); returns the frame level
// sqrt(4 (0.01 max P + sum P + 0.0001) / 8192).
float PowerAndLevel(const float* X, float* P);
// Y[k] = X[k] / sqrt(Ps[k] + t) * bassGain[k] (double, stored as float),
// P2[k] = 0.1 |Y[k]|^2; then the Hermitian mirror.
void WhitenSpectrum(const float* X, const float* Ps, const float* bassGain, double t, float* Y, float* P2);
// frame[j] = Re Y[j] / 2048 for all 8192 points.
void StoreResynthesis(const float* Y, float* frame);
// Z[k] = ((P2[k] gainInv[k])^4 + m weight[k])^(1/4), real and even.
void FlooredSpectrum(const float* P2, const float* gainInv, const float* weight, float m, float* Z);

// Plain references of the vector kernels, written straight from their
// definitions one value at a time (engine_reference.cpp). Tests compare each
// kernel with its reference; nothing else calls them. Each gives the same
// values as its kernel (bit for bit where the kernel rounds the same way,
// else within float rounding, as its test says).
void SmoothSpectrumPlain(float* p, const float* coef, int bins);
void DetectNotesPlain(const AnalysisEngine* e, const float* p2, float* strengths);
double SumOfPlain(const float* x, int n);
void LoadFramePlain(const float* frame, float* X);
float PowerAndLevelPlain(const float* X, float* P);
void WhitenSpectrumPlain(const float* X, const float* Ps, const float* bassGain, double t, float* Y,
                         float* P2);
void StoreResynthesisPlain(const float* Y, float* frame);
void FlooredSpectrumPlain(const float* P2, const float* gainInv, const float* weight, float m, float* Z);
float HighPassStepPlain(HighPassCascade* f, float s);
void RunStageSmootherPlain(const StageSmoother* s, float* data);

}  // namespace tsc
