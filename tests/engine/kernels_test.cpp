// Every vector kernel of the engine against its plain reference
// (engine_reference.cpp): the same values bit for bit where the kernel does
// the same float operations, within rounding where it sums in another order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analyzer/core/denormals.h"
#include "analyzer/engine/engine_internal.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

// 64-byte aligned float arrays.
struct Aligned {
  // 16 spare floats give 64 bytes of slack, so rounding the start up to a 64-byte boundary still
  // leaves n usable floats.
  explicit Aligned(std::size_t n) : v(n + 16) {}
  float* data() {
    auto p = reinterpret_cast<std::uintptr_t>(v.data());
    // Rounds up to the next multiple of 64; for example 0x1008 + 63 = 0x1047, masked to 0x1040,
    // which is 56 bytes (14 floats) in and within the slack.
    return reinterpret_cast<float*>((p + 63) & ~std::uintptr_t{63});
  }
  std::vector<float> v;
};

// A spectrum with a wide range of levels, as frames of music have.
void FillSpectrum(std::mt19937* rng, float* x, int n, float scale) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  // Gaussian values under an exponential taper: bin 0 keeps the full scale, the last bin about
  // e^-3 (roughly 5%) of it.
  for (int i = 0; i < n; ++i) x[i] = scale * g(*rng) * std::exp(-3.0f * i / n);
}

TEST(EngineKernels, EnvelopeSmoothersEqualTheirReference) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> c(0.01f, 0.6f);
  Aligned coef(kEngineBins), p0(kEngineBins), p1(kEngineBins), ref0(kEngineBins), ref1(kEngineBins);
  for (int k = 0; k < kEngineBins; ++k) coef.data()[k] = c(rng);
  for (int k = 0; k < kEngineBins; ++k) {
    p0.data()[k] = ref0.data()[k] = std::fabs(std::sin(0.01f * k)) * 100.0f;
    // Spikes of 1e4 every 97 bins among 1e-3 values make the smoother cross large jumps in both
    // directions.
    p1.data()[k] = ref1.data()[k] = (k % 97 == 0) ? 1e4f : 1e-3f;
  }
  SmoothSpectrumPlain(ref0.data(), coef.data(), kEngineBins);
  SmoothSpectrumPlain(ref1.data(), coef.data(), kEngineBins);
  std::vector<float> single(p0.data(), p0.data() + kEngineBins);
  // A copy runs through the single form while p0 and p1 go through the pair form; all three must
  // equal the plain reference exactly.
  SmoothSpectrum(single.data(), coef.data(), kEngineBins);
  SmoothSpectrumPair(p0.data(), p1.data(), coef.data(), kEngineBins);
  for (int k = 0; k < kEngineBins; ++k) {
    ASSERT_EQ(single[k], ref0.data()[k]) << k;
    ASSERT_EQ(p0.data()[k], ref0.data()[k]) << k;
    ASSERT_EQ(p1.data()[k], ref1.data()[k]) << k;
  }
}

TEST(EngineKernels, FrameStagesEqualTheirReference) {
  // Both the fast and the plain forms run under the same flush mode, so denormal handling cannot
  // make them differ.
  ScopedFlushDenormals flush;
  std::mt19937 rng(11);
  Aligned frame(kEngineFft), X(2 * kEngineFft), Xr(2 * kEngineFft);
  FillSpectrum(&rng, frame.data(), kEngineFrame, 0.3f);
  LoadFrame(frame.data(), X.data());
  LoadFramePlain(frame.data(), Xr.data());
  // memcmp compares raw bits, so even a sign-of-zero difference fails.
  ASSERT_EQ(std::memcmp(X.data(), Xr.data(), sizeof(float) * 2 * kEngineFft), 0);

  // A transform-like spectrum for the stages after the transform.
  FillSpectrum(&rng, X.data(), 2 * kEngineFft, 50.0f);
  Aligned P(kEngineBins), Pr(kEngineBins);
  const float level = PowerAndLevel(X.data(), P.data());
  const float levelRef = PowerAndLevelPlain(X.data(), Pr.data());
  ASSERT_EQ(std::memcmp(P.data(), Pr.data(), sizeof(float) * kEngineBins), 0);
  // Only the level is compared within a relative 1e-6, as a sum the kernel may add in another
  // order; the power array itself must match bit for bit.
  EXPECT_NEAR(level, levelRef, 1e-6f * levelRef);
  EXPECT_NEAR(SumOf(P.data(), kEngineBins), SumOfPlain(P.data(), kEngineBins),
              1e-12 * SumOfPlain(P.data(), kEngineBins));

  Aligned gain(kEngineBins), gainInv(kEngineBins), weight(kEngineBins);
  for (int k = 0; k < kEngineBins; ++k) {
    gain.data()[k] = 1.0f + 3.0f / (1 + k);
    gainInv.data()[k] = 1.0f / (gain.data()[k] * gain.data()[k]);
    weight.data()[k] = 0.5f + 0.001f * k;
  }
  Aligned Y(2 * kEngineFft), Yr(2 * kEngineFft), P2(kEngineBins), P2r(kEngineBins);
  // Whitening is repeated for three values of t spanning five decades.
  for (double t : {0.1, 1e-3, 1e-6}) {
    WhitenSpectrum(X.data(), P.data(), gain.data(), t, Y.data(), P2.data());
    WhitenSpectrumPlain(X.data(), P.data(), gain.data(), t, Yr.data(), P2r.data());
    ASSERT_EQ(std::memcmp(Y.data(), Yr.data(), sizeof(float) * 2 * kEngineFft), 0) << t;
    ASSERT_EQ(std::memcmp(P2.data(), P2r.data(), sizeof(float) * kEngineBins), 0) << t;
  }
  Aligned out(kEngineFft), outRef(kEngineFft);
  StoreResynthesis(Y.data(), out.data());
  StoreResynthesisPlain(Y.data(), outRef.data());
  ASSERT_EQ(std::memcmp(out.data(), outRef.data(), sizeof(float) * kEngineFft), 0);

  Aligned Z(2 * kEngineFft), Zr(2 * kEngineFft);
  // Floor values range from zero through a tiny 1e-12 to 3.
  for (float m : {0.0f, 1e-12f, 3.0f}) {
    FlooredSpectrum(P2.data(), gainInv.data(), weight.data(), m, Z.data());
    FlooredSpectrumPlain(P2.data(), gainInv.data(), weight.data(), m, Zr.data());
    ASSERT_EQ(std::memcmp(Z.data(), Zr.data(), sizeof(float) * 2 * kEngineFft), 0) << m;
  }
}

TEST(EngineKernels, HighPassCascadeEqualsItsReference) {
  HighPassCascade fast, plain;
  HighPassInit(&fast, 20.0f / 44100.0f);
  HighPassInit(&plain, 20.0f / 44100.0f);
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (int i = 0; i < 20000; ++i) {
    // The mean switches from 0.5 to -0.2 at sample 10000, giving the filters a step to follow.
    const float x = g(rng) + (i < 10000 ? 0.5f : -0.2f);  // steps as well as noise
    ASSERT_EQ(HighPassStep(&fast, x), HighPassStepPlain(&plain, x)) << i;
  }
}

TEST(EngineKernels, DetectorStageSmootherEqualsItsReference) {
  auto s = std::make_unique<StageSmoother>();
  SetUpStageSmoother(s.get());
  std::mt19937 rng(9);
  std::vector<float> fast(kSmootherBins + 16), plain;
  FillSpectrum(&rng, fast.data(), kSmootherBins, 1.0f);
  // Every 301st bin is set to 1.0, as impulses among the tapered noise.
  for (int i = 0; i < kSmootherBins; i += 301) fast[i] = 1.0f;  // impulses
  plain = fast;
  RunStageSmoother(s.get(), fast.data());
  RunStageSmootherPlain(s.get(), plain.data());
  for (int i = 0; i < kSmootherBins; ++i) ASSERT_EQ(fast[i], plain[i]) << i;
}

class EngineKernelsWithPatterns : public test::TempDirTest {
 protected:
  // The precomputed files must be copied into the temporary directory before CreateAnalysisEngine
  // opens it there.
  void SetUp() override {
    TempDirTest::SetUp();
    test::PrepareEngineData(dir());
    engine_ = CreateAnalysisEngine(dir());
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    // The engine is freed before the base TearDown, which tears down the temporary directory.
    FreeAnalysisEngine(engine_);
    TempDirTest::TearDown();
  }
  ScopedFlushDenormals flush_;
  AnalysisEngine* engine_ = nullptr;
};

// Every form of the note detection (the four-sum form, the packed SSE2 and
// AVX2 forms and the batched one, single frames and pairs) against the
// reference sum in double.
TEST_F(EngineKernelsWithPatterns, NoteDetectionFormsMatchTheReference) {
  AnalysisEngine* e = engine_;
  constexpr int kFrames = 5;  // two pairs and a single frame in the batch
  std::mt19937 rng(13);
  std::vector<Aligned> p2;
  std::vector<std::vector<float>> ref(kFrames, std::vector<float>(kNoteCount));
  std::vector<std::vector<float>> batch(kFrames, std::vector<float>(kNoteCount, -1.0f));
  const float* p2Ptr[kFrames];
  float* batchPtr[kFrames];
  for (int f = 0; f < kFrames; ++f) {
    p2.emplace_back(kEngineBins);
    // A nonzero baseline over all bins, differing per frame, then the first 400 bins are
    // overwritten with noise and made non-negative, as a power spectrum is.
    for (int k = 0; k < kEngineBins; ++k) p2[f].data()[k] = std::fabs(std::sin(0.37f * k * (f + 1))) * 1e-3f;
    FillSpectrum(&rng, p2[f].data(), 400, 0.01f);
    for (int k = 0; k < kEngineBins; ++k) p2[f].data()[k] = std::fabs(p2[f].data()[k]);
    p2Ptr[f] = p2[f].data();
    batchPtr[f] = batch[f].data();
    DetectNotesPlain(e, p2Ptr[f], ref[f].data());
  }
  // Float rounding of the fast forms, scaled by the terms' magnitudes (the
  // patterns have negative parts, so a strength may be a small difference).
  std::vector<std::vector<double>> size(kFrames, std::vector<double>(kNoteCount));
  // Sums the magnitudes of every product term, so the tolerance scales with the terms rather than
  // with a strength that may cancel to near zero; patB terms count only below splitNote.
  for (int f = 0; f < kFrames; ++f)
    for (int n = 0; n < kNoteCount; ++n)
      for (int k = 0; k < e->patternLength[n]; ++k)
        size[f][n] +=
            p2Ptr[f][k] * (std::fabs(e->patA[n][k]) + (n < e->splitNote ? std::fabs(e->patB[n][k]) : 0.0));
  int frame = 0;
  // Captures frame by reference, so the loop must set frame before each check to pick the matching
  // magnitudes.
  auto near = [&](float got, float want, int n) {
    // A relative 1e-5 of the term magnitude plus 1e-12 absolute, so a note whose terms are all
    // zero still allows a tiny difference.
    return std::fabs(got - want) <= 1e-5 * size[frame][n] + 1e-12;
  };
  // One batched call computes every frame and all notes, from 0 to kNoteCount, before the
  // per-frame forms are compared.
  DetectNotesBatch(e, p2Ptr, kFrames, 0, kNoteCount, batchPtr);
  std::vector<float> one(kNoteCount), low(kNoteCount);
  for (int f = 0; f < kFrames; ++f) {
    frame = f;
    // DetectNotes and the packed and fast forms read the spectrum from e->P2, so each frame is
    // copied in first.
    std::memcpy(e->P2, p2Ptr[f], sizeof(float) * kEngineBins);
    DetectNotes(e, one.data(), low.data());
    for (int n = 0; n < kNoteCount; ++n) ASSERT_TRUE(near(one[n], ref[f][n], n)) << f << " " << n;
    for (DotKernel kernel : {DotKernel::kSse2, DotKernel::kAvx2}) {
      // A false return means that kernel is unavailable, and its comparison is skipped.
      if (!DetectNotesPacked(e, one.data(), kernel)) continue;  // processor without AVX2
      for (int n = 0; n < kNoteCount; ++n) ASSERT_TRUE(near(one[n], ref[f][n], n)) << f << " " << n;
    }
    DetectNotesFast(e, one.data());
    for (int n = 0; n < kNoteCount; ++n) {
      ASSERT_TRUE(near(batch[f][n], ref[f][n], n)) << f << " " << n;
      // Beyond being near the reference, the batch result must match DetectNotesFast bit for bit.
      ASSERT_EQ(batch[f][n], one[n]) << f << " " << n;  // the batch gives DetectNotesFast's values
    }
  }
}

}  // namespace
}  // namespace tsc
