/*
 * Tests the analysis engine built from the pattern and detector files in a temp directory. Covered
 * are the per-bin tables, the split of patterns into low and high halves, framing every 256
 * samples, and the resynthesis delay. Also covered: the packed and fast note detectors against the
 * plain form, each frame stage recomputed from its formula, note-axis smoothing, Levinson-Durbin
 * against a direct solve, the stage timers, the allocation balance, diagnostics output and
 * replacement of the detector file. EngineTest creates its engine lazily and frees it in TearDown.
 * OptionGuard restores the global bass and compression options that tests change before or during
 * a run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "analyzer/core/alloc_log.h"
#include "analyzer/core/denormals.h"
#include "analyzer/engine/engine_internal.h"
#include "analyzer/engine/engine_options.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

// An engine built from the shared pattern and detector files.
class EngineTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    test::PrepareEngineData(dir());
  }
  void TearDown() override {
    FreeAnalysisEngine(engine_);
    TempDirTest::TearDown();
  }
  AnalysisEngine* Engine() {
    // Created on first use, so a test can set global options before the engine reads them.
    if (engine_ == nullptr) engine_ = CreateAnalysisEngine(dir());
    return engine_;
  }
  ScopedFlushDenormals flush_;
  AnalysisEngine* engine_ = nullptr;
};

// Restores an engine option after a test changes it.
class OptionGuard {
 public:
  // Both options are atomics; load() snapshots their current values for the destructor to put
  // back.
  OptionGuard() : bass_(GlobalEngineOptions().bassDb.load()), compression_(GlobalEngineOptions().compressionDb.load()) {}
  ~OptionGuard() {
    GlobalEngineOptions().bassDb = bass_;
    GlobalEngineOptions().compressionDb = compression_;
  }

 private:
  float bass_, compression_;
};

TEST_F(EngineTest, PerBinTables) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  // 44100 / 8192 ≈ 5.383 Hz per bin, 2π × 5.383 ≈ 33.82, divided by 100 / 1.04 ≈ 96.15, gives
  // about 0.3518.
  EXPECT_NEAR(e->smoothCoef[0], 2 * M_PI * 44100 / 8192 / (100 / 1.04), 1e-6);
  EXPECT_NEAR(e->smoothCoef[0], 0.3518, 1e-4);
  EXPECT_EQ(e->lowBlend[0], 1.0f);
  // Bin 186 is 186 × 44100 / 8192 ≈ 1001 Hz, where the blend has reached its floor of 0.05.
  for (int k = 186; k < 4096; ++k) ASSERT_NEAR(e->lowBlend[k], 0.05f, 1e-4) << k;  // above 1 kHz
  // Bin 75 is about 404 Hz.
  EXPECT_NEAR(e->lowBlend[75], 0.24, 0.01);  // about 400 Hz: between 200 and 600 Hz
  // Default bass boost 20 dB: sqrt(10) in the lowest bins, 1 above.
  EXPECT_NEAR(e->bassGain[1], std::sqrt(10.0), 1e-5);
  EXPECT_NEAR(e->bassGain[1000], 1.0, 1e-6);
  EXPECT_NEAR(e->bassGain[1] * e->bassGainInv[1], 1.0, 1e-6);
  // Floor weight 1e-4 far from 250 Hz, 1.3^4 * 1e-4 at 250 Hz.
  EXPECT_NEAR(e->floorWeight[2000], 1e-4, 1e-9);
  // Rebuilds the tables in place for a given sample rate and bass boost, replacing what creation
  // filled.
  FillEngineTables(e, 44100.0f, 0.0f);
  // With bassDb = 0 every gain is exactly 1.
  for (int k = 0; k < 4096; ++k) {
    ASSERT_EQ(e->bassGain[k], 1.0f) << k;
    ASSERT_EQ(e->bassGainInv[k], 1.0f) << k;
  }
  // The floor weight peaks at 250 Hz: with fs chosen so that bin 100 is 250 Hz.
  FillEngineTables(e, 250.0f * 8192 / 100, 20.0f);
  // 1.3^4 = 2.8561, so the peak weight is about 2.856e-4.
  EXPECT_NEAR(e->floorWeight[100], std::pow(1.3, 4) * 1e-4, 1e-9);
}

TEST_F(EngineTest, BassBoostIsReadWhenTheEngineIsCreated) {
  OptionGuard guard;
  GlobalEngineOptions().bassDb = 0.0f;
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  GlobalEngineOptions().bassDb = 20.0f;  // too late for this engine
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(e->bassGain[k], 1.0f) << k;
}

TEST_F(EngineTest, PatternSplitCrossFadesBetweenNotes90And280) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  const auto file = test::ReadFileBytes(dir() / kNotePatzName);
  const float* plain = reinterpret_cast<const float*>(file.data());
  // Up to note 90 everything is in patB and patA is zero; from note 280 patB is zero and patA is
  // the file's pattern unchanged.
  for (int n : {0, 45, 90}) {
    for (int k = 0; k < 4096; ++k) ASSERT_EQ(e->patA[n][k], 0.0f) << n << " " << k;
  }
  for (int n : {280, 500, 719}) {
    for (int k = 0; k < 4096; ++k) {
      ASSERT_EQ(e->patB[n][k], 0.0f) << n << " " << k;
      ASSERT_EQ(e->patA[n][k], plain[n * 4096 + k]) << n << " " << k;
    }
  }
  // Note 185 sits half-way: w = 1 - (1 - 0.5^2)^2 = 0.4375.
  const int n = 185;
  for (int k = 0; k < 300; ++k) {
    const double p = plain[n * 4096 + k];
    // The 1e-30 term keeps the tolerance above zero where the pattern value is exactly 0.
    ASSERT_NEAR(e->patB[n][k], p * 0.4375 * e->lowBlend[k], 1e-6 * std::fabs(p) + 1e-30) << k;
    ASSERT_NEAR(e->patA[n][k], p * 0.5625, 1e-6 * std::fabs(p) + 1e-30) << k;
  }
}

TEST_F(EngineTest, SilenceGivesFloorLevelAndZeroResults) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  int frames = 0;
  for (int i = 0; i < 5000; ++i) {
    // A nonzero return marks the sample that completed a frame; the frame's results are read only
    // then.
    if (AnalyseSample(e, 0.0f) == 0) continue;
    ++frames;
    // This is the level formula checked in FrameStagesAgreeWithTheirDefinitions with S = M = 0:
    // sqrt(4 × 0.0001 / 8192) ≈ 2.21e-4.
    EXPECT_FLOAT_EQ(EngineLevel(e), static_cast<float>(std::sqrt(4 * 0.0001 / 8192)));
    for (int n = 0; n < kNoteCount; ++n) ASSERT_EQ(EngineNoteVector(e)[n], 0.0f) << n;
    for (int j = 0; j <= kLpcOrder; ++j) ASSERT_EQ(EngineLogArea(e)[j], 0.0) << j;
  }
  // Frames at samples 0, 256, …, 4864 give 20 frames for 5000 samples.
  EXPECT_EQ(frames, 20);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(EngineAudioRing(e)[i], 0.0f);
}

TEST_F(EngineTest, FramesFallEveryHopFromCreationAndCounterRunsOn) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(EngineHop(e), 256);
  std::vector<uint64_t> at;
  for (int i = 0; i < 1300; ++i) {
    // The counter has already moved past the sample that completed the frame, so the frame on
    // sample 0 reads as 1 − 1 = 0.
    if (AnalyseSample(e, 0.001f * (i % 7))) at.push_back(EngineSampleCounter(e) - 1);
  }
  // Six frames fit in 1300 samples, the last at 1280; creation itself starts the hop count.
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 256, 512, 768, 1024, 1280}));
  EXPECT_EQ(EngineSampleCounter(e), 1300u);
}

std::vector<float> Sine(double hz, int count, double amplitude) {
  std::vector<float> x(count);
  for (int i = 0; i < count; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 44100));
  return x;
}

TEST_F(EngineTest, SteadySineShowsAtItsNoteCell) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  // Half a second at 44.1 kHz.
  for (float v : Sine(440.0, 22050, 0.3)) AnalyseSample(e, v);
  const float* nv = EngineNoteVector(e);
  int best = 470;
  for (int n = 470; n <= 490; ++n) {
    if (nv[n] > nv[best]) best = n;
  }
  EXPECT_NEAR(best, 480, 1);  // 27.5 * 2^(480/120) = 440 Hz
  EXPECT_GT(nv[best], nv[best - 1]);
  EXPECT_GT(nv[best], nv[best + 1]);
  // Cell 450 is 30 cells, or three semitones at 120 cells per octave, below 480.
  EXPECT_GT(nv[best], 3 * nv[450]);
  EXPECT_GT(EngineLevel(e), 1.0f);
}

TEST_F(EngineTest, ResynthesisFollowsTheInputAfterTheFramerDelay) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  const auto x = Sine(1000.0, 20000, 0.2);
  for (float v : x) AnalyseSample(e, v);
  // Compare the ring with the high-passed input 4096 samples earlier by
  // correlation (the whitening changes the gain, not the waveform of a
  // steady sine).
  HighPassCascade hp;
  // A 50 Hz cut-off given as a fraction of 44.1 kHz, to filter the input the same way before
  // comparing.
  HighPassInit(&hp, 50.0f / 44100.0f);
  std::vector<float> filtered;
  for (float v : x) filtered.push_back(HighPassStep(&hp, v));
  const float* ring = EngineAudioRing(e);
  double xy = 0, xx = 0, yy = 0;
  for (int i = 12000; i < 20000; ++i) {
    // Compares ring sample i with the filtered input 4096 samples earlier, from 12000 on, after
    // the start-up has passed.
    const double a = filtered[i - 4096], b = ring[i];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  // A normalised correlation above 0.999 means the waveform matches up to gain.
  EXPECT_GT(xy / std::sqrt(xx * yy), 0.999);
}

TEST_F(EngineTest, FastDetectionMatchesThePlainFourSumForm) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (int i = 0; i < 8192; ++i) {
    const double t = i / 44100.0;
    AnalyseSample(e, static_cast<float>(0.2 * std::sin(2 * M_PI * 110 * t) + 0.1 * std::sin(2 * M_PI * 330 * t) +
                                        0.1 * std::sin(2 * M_PI * 1318.5 * t)) + noise(rng));
  }
  std::vector<float> plain(kNoteCount), low(kNoteCount), fast(kNoteCount);
  DetectNotes(e, plain.data(), low.data());
  // The low output is zero at and above kSplitNote, and carries values below it.
  for (int n = kSplitNote; n < kNoteCount; ++n) ASSERT_EQ(low[n], 0.0f) << n;
  EXPECT_NE(low[100], 0.0f);
  for (DotKernel kernel : {DotKernel::kSse2, DotKernel::kAvx2}) {
    // Prefilling with -1 makes any note the kernel fails to write stand out.
    std::fill(fast.begin(), fast.end(), -1.0f);
    // A false return means that kernel cannot run here; its pass is skipped.
    if (!DetectNotesPacked(e, fast.data(), kernel)) continue;  // processor without AVX2
    for (int n = 0; n < kNoteCount; ++n) {
      // Relative tolerance 1e-4, with a floor of 1e-3 × 1e-4 so near-zero notes still have a
      // margin.
      ASSERT_NEAR(fast[n], plain[n], 1e-4 * (std::fabs(plain[n]) + 1e-3)) << n << " kernel " << int(kernel);
    }
  }
  DetectNotesFast(e, fast.data());
  for (int n = 0; n < kNoteCount; ++n) ASSERT_NEAR(fast[n], plain[n], 1e-4 * (std::fabs(plain[n]) + 1e-3)) << n;
}

TEST_F(EngineTest, FrameStagesAgreeWithTheirDefinitions) {
  OptionGuard guard;
  GlobalEngineOptions().compressionDb = 10.0f;  // whitening floor t = 0.1
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // 4 × 4096 + 1 = 16385 samples; sample 16384 = 64 × 256 completes a frame, leaving the counter
  // at 16385, which is 1 mod 256.
  for (int i = 0; i <= 4 * 4096; ++i) {
    const double t = i / 44100.0;
    AnalyseSample(e, static_cast<float>(0.3 * std::sin(2 * M_PI * 196 * t) + 0.2 * std::sin(2 * M_PI * 523.25 * t)) +
                         noise(rng));
  }
  // The last sample completed a frame; X, P (envelope), P2 and r are its.
  ASSERT_EQ(EngineSampleCounter(e) % 256, 1u);
  std::vector<float> power(4096);
  double S = 0, M = 0;
  for (int k = 0; k < 4096; ++k) {
    const double re = e->X[2 * k], im = e->X[2 * k + 1];
    power[k] = static_cast<float>(re * re + im * im);
    S += power[k];
    M = std::max(M, static_cast<double>(power[k]));
  }
  // Level = sqrt(4 × (0.01 × peak power + total power + 0.0001) / 8192).
  EXPECT_NEAR(EngineLevel(e), std::sqrt(4 * (0.01 * M + S + 0.0001) / 8192), 1e-6 * EngineLevel(e));

  // Smooths the recomputed power in place. Exact equality with P means the plain smoother follows
  // the engine's steps and order.
  SmoothSpectrumPlain(power.data(), e->smoothCoef, 4096);
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(power[k], e->P[k]) << k;

  std::vector<double> floored(4096);
  double sumP2 = 0;
  for (int k = 0; k < 4096; ++k) {
    const double re = e->X[2 * k], im = e->X[2 * k + 1];
    // With the floor t = 0.1 from 10 dB, P2 = t × |X|² × bassGain² / (P + t).
    const double g2 = e->bassGain[k] * e->bassGain[k] / (e->P[k] + 0.1);
    ASSERT_NEAR(e->P2[k], 0.1 * (re * re + im * im) * g2, 1e-5 * e->P2[k] + 1e-30) << k;
    sumP2 += e->P2[k];
  }
  // m is the fourth power of the mean of P2, plus 1e-8 before averaging. Each floored value is the
  // fourth root of v⁴ + m × floorWeight, a soft floor that only matters where v is small.
  const double m = std::pow((1e-8 + sumP2) / 4096, 4);
  for (int k = 0; k < 4096; ++k) {
    const double v = e->P2[k] * static_cast<double>(e->bassGainInv[k]);
    floored[k] = std::pow(v * v * v * v + m * e->floorWeight[k], 0.25);
  }
  // r[j]: the even extension's transform at lag j over its value at lag 0.
  auto lag = [&](int j) {
    // Bin 0 and the Nyquist bin occur once in the 8192-point even extension; cos(πj) is +1 or -1
    // for the Nyquist term.
    double acc = floored[0] + floored[4095] * std::cos(M_PI * j);  // bins 0 and 4096
    // Bins 1 to 4095 occur twice in the even extension, once on each side.
    for (int k = 1; k < 4096; ++k) acc += 2 * floored[k] * std::cos(2 * M_PI * j * k / 8192);
    return acc;
  };
  const double r0 = lag(0);
  EXPECT_EQ(e->r[0], 1.0);
  for (int j : {1, 2, 10, 64}) EXPECT_NEAR(e->r[j], lag(j) / r0, 1e-4) << j;
  // LA is the running sum of log((1 + k) / (1 - k)) from the top.
  double la = 0;
  // Summed from the top, so log area j − 1 holds the terms for reflections j through 64, and entry
  // 64 stays 0.
  for (int j = 64; j >= 1; --j) {
    la += std::log((1 + e->k[j]) / (1 - e->k[j]));
    EXPECT_NEAR(EngineLogArea(e)[j - 1], la, 1e-9 * (1 + std::fabs(la))) << j;
  }
  EXPECT_EQ(EngineLogArea(e)[64], 0.0);
  EXPECT_NE(EngineLogArea(e)[0], 0.0);
}

TEST(SmoothNoteAxis, SingleStrengthSpreadsOverElevenNotes) {
  // The weights sum to 35, so a single strength of 35 spreads into exactly these values.
  const float spread[11] = {1, 2, 3, 4, 5, 5, 5, 4, 3, 2, 1};
  for (int n : {5, 300, 714}) {
    std::vector<float> raw(kNoteCount, 0.0f), out(kNoteCount, -1.0f);
    raw[n] = 35.0f;
    SmoothNoteAxis(raw.data(), out.data());
    for (int i = 0; i < kNoteCount; ++i) {
      const float want = (i >= n - 5 && i <= n + 5) ? spread[i - n + 5] : 0.0f;
      ASSERT_NEAR(out[i], want, 1e-5) << n << " " << i;
    }
  }
  // Edges repeat the end values: a constant stays constant.
  std::vector<float> flat(kNoteCount, 2.5f), out(kNoteCount);
  SmoothNoteAxis(flat.data(), out.data());
  for (int i = 0; i < kNoteCount; ++i) ASSERT_NEAR(out[i], 2.5f, 1e-6) << i;
}

// Solves the Toeplitz system R a = -r[1..p] directly (Gaussian elimination).
std::vector<double> DirectPredictor(const std::vector<double>& r, int p) {
  // Augmented matrix: entry (i, j) is r[|i − j|], and the last column is −r[i + 1].
  std::vector<std::vector<double>> m(p, std::vector<double>(p + 1));
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) m[i][j] = r[std::abs(i - j)];
    m[i][p] = -r[i + 1];
  }
  // Elimination without pivoting; the matrix from a positive-definite autocorrelation keeps every
  // pivot positive.
  for (int c = 0; c < p; ++c) {
    for (int i = c + 1; i < p; ++i) {
      const double f = m[i][c] / m[c][c];
      for (int j = c; j <= p; ++j) m[i][j] -= f * m[c][j];
    }
  }
  std::vector<double> a(p);
  for (int i = p - 1; i >= 0; --i) {
    double s = m[i][p];
    for (int j = i + 1; j < p; ++j) s -= m[i][j] * a[j];
    a[i] = s / m[i][i];
  }
  return a;
}

TEST(LevinsonDurbin, MatchesADirectSolve) {
  // Autocorrelation of a short coloured noise sequence (positive definite).
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<double> x(400);
  double s1 = 0;
  // First-order recursion with factor 0.8, giving noise with strong correlation between
  // neighbours.
  for (double& v : x) v = s1 = 0.8 * s1 + g(rng);
  const int p = 12;
  std::vector<double> r(p + 1, 0.0);
  for (int j = 0; j <= p; ++j) {
    for (size_t i = j; i < x.size(); ++i) r[j] += x[i] * x[i - j];
  }
  LpcSolver* solver = CreateLpcSolver();
  ASSERT_NE(solver, nullptr);
  std::vector<double> k(p + 1);
  const double* a = LevinsonDurbin(solver, r.data(), k.data(), p);
  ASSERT_NE(a, nullptr);
  const auto direct = DirectPredictor(r, p);
  double energy = r[0];
  for (int i = 0; i < p; ++i) {
    EXPECT_NEAR(a[i], direct[i], 1e-9) << i;
    // Accumulates r[0] + Σ aᵢ r[i + 1], the prediction error energy, which a[p] holds divided by
    // r[0].
    energy += direct[i] * r[i + 1];
  }
  EXPECT_NEAR(a[p], energy / r[0], 1e-9);
  EXPECT_EQ(k[0], 1.0);
  // The first reflection is −r1 / r0, and the last equals the last predictor coefficient.
  EXPECT_NEAR(k[1], -r[1] / r[0], 1e-15);
  EXPECT_NEAR(k[p], a[p - 1], 1e-15);
  for (int j = 1; j <= p; ++j) EXPECT_LT(std::fabs(k[j]), 1.0);

  // Not a valid autocorrelation: |q| >= 1 is folded back to 1/q.
  const double bad[3] = {1.0, 0.0, 2.0};
  double kb[3];
  ASSERT_NE(LevinsonDurbin(solver, bad, kb, 2), nullptr);
  EXPECT_DOUBLE_EQ(kb[2], -0.5);

  // A wrong check word refuses and leaves k alone.
  solver->check = 0;
  std::vector<double> untouched(p + 1, 42.0);
  EXPECT_EQ(LevinsonDurbin(solver, r.data(), untouched.data(), p), nullptr);
  EXPECT_EQ(untouched, std::vector<double>(p + 1, 42.0));
  solver->check = kLpcCheckWord;
  FreeLpcSolver(solver);
}

TEST(StageTimer, AverageOfAnUnmeasuredTimerIsZero) {
  StageTimer t{};
  EXPECT_EQ(StageTimerAverage(&t), 0u);
  t.total = 1000;
  t.count = 3;
  // 1000 / 3 truncated to 333.
  EXPECT_EQ(StageTimerAverage(&t), 333u);
  // Deltas wrap modulo 2^32 and land in the ring at count & 0xFFF.
  StageTimer w{};
  // 4101 & 0xFFF = 5, so a single start and stop writes its delta to ring[5], and the total,
  // starting from 0, equals it.
  w.count = 4096 + 5;
  StageTimerStart(&w);
  StageTimerStop(&w);
  EXPECT_EQ(w.total, w.ring[5]);
}

TEST_F(EngineTest, TimersCountFramesInReportOrder) {
  AnalysisEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  const char* names[] = {"FFTcopy", "FFT", "Smooth", "NoteDetect", "LPC"};
  for (int i = 0; i < kStageTimerCount; ++i) {
    EXPECT_STREQ(EngineStageTimer(e, i)->name, names[i]);
    EXPECT_EQ(StageTimerAverage(EngineStageTimer(e, i)), 0u);
  }
  // Index 5 is past the five named timers and gives nullptr.
  EXPECT_EQ(EngineStageTimer(e, 5), nullptr);
  // 1024 samples complete frames at 0, 256, 512 and 768: four per stage.
  for (int i = 0; i < 1024; ++i) AnalyseSample(e, 0.01f * (i % 13));
  for (int i = 0; i < kStageTimerCount; ++i) {
    EXPECT_EQ(EngineStageTimer(e, i)->count, 4u) << i;
    EXPECT_GT(EngineStageTimer(e, i)->total, 0u) << i;
  }
}

TEST_F(EngineTest, FreeingGivesBackEverythingTheEngineTook) {
  // Creating the shared plans first keeps their allocations inside the baseline, so only the
  // engine's own allocations are counted.
  SharedFftPlanFloat();  // the shared plans stay for the process
  SharedFftPlanDouble();
  const size_t before = AllocLogOutstanding();
  for (int round = 0; round < 3; ++round) {
    AnalysisEngine* e = CreateAnalysisEngine(dir());
    ASSERT_NE(e, nullptr);
    // Outstanding allocations must rise with a live engine and return to the baseline after each
    // free, over three rounds.
    EXPECT_GT(AllocLogOutstanding(), before);
    FreeAnalysisEngine(e);
    EXPECT_EQ(AllocLogOutstanding(), before);
  }
}

TEST_F(EngineTest, DiagnosticsFilesOnlyWhenAsked) {
  AnalysisEngine* e = CreateAnalysisEngine(dir());
  ASSERT_NE(e, nullptr);
  FreeAnalysisEngine(e);
  EXPECT_FALSE(std::filesystem::exists(dir() / "wloct.raw"));
  ::setenv("TSC_DIAGNOSTICS", "1", 1);
  e = CreateAnalysisEngine(dir());
  ::unsetenv("TSC_DIAGNOSTICS");
  ASSERT_NE(e, nullptr);
  FreeAnalysisEngine(e);
  const auto raw = test::ReadFileBytes(dir() / "wloct.raw");
  // 65536 bytes are 8192 floats, read below as pairs.
  ASSERT_EQ(raw.size(), 65536u);
  // First block: the low-pass centred at 1024 (sum 1) and delta minus it.
  const float* pairs = reinterpret_cast<const float*>(raw.data());
  double sum = 0;
  for (int j = 0; j < 2048; ++j) sum += pairs[2 * j];
  EXPECT_NEAR(sum, 1.0, 1e-5);
  // At the centre the low-pass and delta-minus-low-pass add up to the delta's 1.
  EXPECT_NEAR(pairs[2 * 1024] + pairs[2 * 1024 + 1], 1.0, 1e-6);
}

TEST_F(EngineTest, DetectorFileOfTheRightSizeIsTakenOtherwiseReplaced) {
  const auto good = test::ReadFileBytes(dir() / kDetectorFileName);
  ASSERT_EQ(good.size(), sizeof(DetectorData));
  auto marked = good;
  const float marker = -777.0f;
  // Overwrites the first 4 bytes, which map to kernels[0].values[0], to show whether the file's
  // contents are used as they are.
  std::memcpy(marked.data(), &marker, 4);
  test::WriteFileBytes(dir() / kDetectorFileName, marked.data(), marked.size());
  AnalysisEngine* e = CreateAnalysisEngine(dir());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->detector.kernels[0].values[0], marker);
  FreeAnalysisEngine(e);

  // One extra byte makes the size wrong. The engine then computes the data itself, matching the
  // original bytes, and writes the file back.
  marked.push_back(0);
  test::WriteFileBytes(dir() / kDetectorFileName, marked.data(), marked.size());
  e = CreateAnalysisEngine(dir());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::memcmp(&e->detector, good.data(), good.size()), 0);
  FreeAnalysisEngine(e);
  EXPECT_EQ(test::ReadFileBytes(dir() / kDetectorFileName), good);
}

}  // namespace
}  // namespace tsc
