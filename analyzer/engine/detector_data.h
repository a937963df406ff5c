// Harmonics detector data: 2048 spectral kernels, one per twentieth of a
// semitone from 27.5 Hz, each matched to the smoothed spectrum of a test tone
// at its frequency, and the spacing at which neighbouring kernels stop
// responding to that tone. Cached in "hrmDet.bin" (an exact copy of
// DetectorData); the per-frame analysis does not read them.
//
// Thread contract: computation runs on the calling thread plus workers it
// starts and joins; it allocates scratch and may write files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace tsc {

constexpr int kDetectorSteps = 2048;         // step N: 27.5 * 2^(N/240) Hz
constexpr int kDetectorHarmonics = 64;
constexpr int kSmootherCapacity = 16384;     // entries the stage smoother can hold
constexpr int kSmootherBins = 4352;          // bins -256 ... 4095
constexpr int kSmootherFirstBin = -256;
constexpr const char* kDetectorFileName = "hrmDet.bin";

struct DetectorKernel {
  float values[64];    // kernel; 0 from the padded length on
  float frequency;     // step frequency in Hz
  int32_t firstBin;    // first spectrum bin covered
  int32_t length;      // kernel length rounded up to a multiple of 4
  int32_t reserved;    // 0
};
static_assert(sizeof(DetectorKernel) == 272);

// Four-stage one-pole-pair smoother run across frequency, one entry per bin.
struct StageSmoother {
  float a[kSmootherCapacity][4];  // coefficient a per entry, four equal lanes
  float b[kSmootherCapacity][4];  // coefficient b per entry, four equal lanes
  float gain[kSmootherCapacity];  // input and output gain per entry
  float s1[4];                    // states (kept 0 in the stored data;
  float s2[4];                    //  every run uses its own)
  float h[4];
  int32_t count;                  // entries in use (4352)
  int32_t padding[3];
};
static_assert(sizeof(StageSmoother) == 589888);

struct DetectorData {
  DetectorKernel kernels[kDetectorSteps];
  int32_t offsets[kDetectorHarmonics];  // harmonic h+1 lies offsets[h] steps above
  int32_t widths[kDetectorSteps];       // response width in steps
  float fractions[kDetectorHarmonics][2];  // (1 - frac, frac) of each offset
  StageSmoother smoother;
};
static_assert(sizeof(DetectorData) == 1155904);

// Frequency of step N (double, rounded to float).
float DetectorStepFrequency(int step);

// Fills the smoother's tables (entry i for bin i - 256).
void SetUpStageSmoother(StageSmoother* s);
// Smooths data[0 ... count-1] forward and then backward, in place.
void RunStageSmoother(const StageSmoother* s, float* data);

// Smoothed power spectrum Q of the test tone of step N, Q[i] for bin i - 256,
// i < kSmootherBins; window = the 4096-value frame window. q must hold
// kSmootherBins + 16 floats (the tail is zeroed).
void DetectorToneSpectrum(int step, float fs, const float* window, float* q);

// Computes stages 1 and 2 (kernels, widths) plus offsets and smoother.
// threads <= 0 uses the processor count. tmorph, when not null, receives
// diagnostics. Status texts report progress every 16 steps.
void ComputeDetectorData(DetectorData* d, float fs, const float* window, int threads, std::FILE* tmorph);

// Loads dataDir/"hrmDet.bin" when its size is exactly sizeof(DetectorData),
// otherwise computes and saves it (temporary file renamed into place).
// Returns 1 when loaded, 2 when computed.
int LoadOrComputeDetectorData(DetectorData* d, float fs, const float* window,
                              const std::filesystem::path& dataDir);

}  // namespace tsc
