/*
 * Checks the detector tables that PrepareEngineData writes to the temp directory. It checks the
 * harmonic offsets and fractions on a grid of 240 steps per octave, each step's kernel giving a
 * response of one to its own tone's smoothed spectrum, and the width table. It also checks that
 * recomputing the data with one thread reproduces the stored bytes. The fixture reads the file,
 * views its bytes as a DetectorData, and builds an StftFramer whose window the kernel and
 * recomputation tests need; TearDown frees the framer before the directory goes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analyzer/engine/detector_data.h"
#include "analyzer/engine/framer.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

class DetectorFile : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    test::PrepareEngineData(dir());
    bytes_ = test::ReadFileBytes(dir() / kDetectorFileName);
    // The size must match before the cast below; otherwise field reads could run past the buffer.
    ASSERT_EQ(bytes_.size(), sizeof(DetectorData));
    data_ = reinterpret_cast<const DetectorData*>(bytes_.data());
    // FramerInit returns 1 on success; framer_.window is only valid after it.
    ASSERT_EQ(FramerInit(&framer_, 256, 2048, 4096, 4096), 1);
  }
  void TearDown() override {
    FramerFree(&framer_);
    TempDirTest::TearDown();
  }
  std::vector<unsigned char> bytes_;
  const DetectorData* data_ = nullptr;
  StftFramer framer_;
};

TEST_F(DetectorFile, HarmonicOffsetsOnTheTwentiethSemitoneGrid) {
  for (int h = 0; h < kDetectorHarmonics; ++h) {
    // Harmonic 3 lies at 240 × log2(3) ≈ 380.39 steps: offset 380, with fraction weights 0.61 and
    // 0.39.
    const double pos = 240.0 * std::log2(h + 1.0);
    EXPECT_EQ(data_->offsets[h], static_cast<int>(pos)) << h;
    EXPECT_NEAR(data_->fractions[h][1], pos - std::floor(pos), 1e-6) << h;
    EXPECT_NEAR(data_->fractions[h][0] + data_->fractions[h][1], 1.0, 1e-6) << h;
  }
  EXPECT_EQ(data_->offsets[1], 240);  // the octave
  EXPECT_EQ(data_->smoother.count, kSmootherBins);
}

TEST_F(DetectorFile, EachKernelAnswersItsOwnToneWithOne) {
  std::vector<float> q(kSmootherBins + 16);
  for (int step : {0, 100, 777, 1500, 2047}) {
    const DetectorKernel& k = data_->kernels[step];
    EXPECT_FLOAT_EQ(k.frequency, static_cast<float>(27.5 * std::pow(2.0, step / 240.0)));
    EXPECT_EQ(k.length % 4, 0);
    EXPECT_LE(k.length, 12);
    EXPECT_EQ(k.reserved, 0);
    // The kernel covers the peak of the tone's smoothed spectrum.
    const double bin = k.frequency * 8192.0 / 44100.0;
    EXPECT_LE(k.firstBin, bin + 1) << step;
    EXPECT_GE(k.firstBin + k.length, bin) << step;
    DetectorToneSpectrum(step, 44100.0f, framer_.window, q.data());
    double response = 0;
    // q starts at kSmootherFirstBin, so kernel bin firstBin + j is read at that offset.
    for (int j = 0; j < k.length; ++j) response += k.values[j] * q[k.firstBin + j - kSmootherFirstBin];
    EXPECT_NEAR(response, 1.0, 1e-4) << step;
    // Values past the kernel's length must be zero up to the 64-entry array end, so code may read
    // the full array.
    for (int j = k.length; j < 64; ++j) ASSERT_EQ(k.values[j], 0.0f);
  }
  // Widths: a few steps, growing where the bins are coarse (low notes).
  for (int n = 0; n < kDetectorSteps; ++n) {
    ASSERT_GT(data_->widths[n], 0) << n;
    ASSERT_LT(data_->widths[n], kDetectorSteps) << n;
  }
  EXPECT_GT(data_->widths[0], data_->widths[2000]);
}

TEST_F(DetectorFile, ComputationDoesNotDependOnThreadCount) {
  std::vector<unsigned char> again(sizeof(DetectorData));
  // Thread count 1 with no extra argument; the bytes must equal the file prepared by the shared
  // setup.
  ComputeDetectorData(reinterpret_cast<DetectorData*>(again.data()), 44100.0f, framer_.window, 1, nullptr);
  EXPECT_EQ(again, bytes_);
}

}  // namespace
}  // namespace tsc
