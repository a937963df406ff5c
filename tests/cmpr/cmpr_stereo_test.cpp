// The stereo engine the plug-in runs, against the per-channel reference path
// and through setting changes.
#include "plugins/Obelune_Cmpr/cmpr_stereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace obelune {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The benchmark's signal: two tones under a 2 Hz envelope, loud enough to
// keep the detector and the wah moving.
void TestSignal(double rate, size_t n, std::vector<float>* l, std::vector<float>* r) {
  l->resize(n);
  r->resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The envelope swings between 0 and 1, so the left tone (220 Hz) peaks at 0.8 and the right
    // (330 Hz) at 0.6.
    const double env = 0.5 + 0.5 * std::sin(2.0 * kPi * 2.0 * i / rate);
    (*l)[i] = static_cast<float>(0.8 * env * std::sin(2.0 * kPi * 220.0 * i / rate));
    (*r)[i] = static_cast<float>(0.6 * env * std::sin(2.0 * kPi * 330.0 * i / rate));
  }
}

// Holds one stereo engine together with the designer and noise state it runs with. Design reuses
// the same designer and the current rate, so a changed rate is picked up at the next Design call.
struct Stereo {
  std::unique_ptr<CmprStereo> st = std::make_unique<CmprStereo>();
  std::unique_ptr<CmprDesigner> designer = std::make_unique<CmprDesigner>();
  // Passed to every ProcessCmprStereo call; the first test compares its final seed with the
  // reference path's.
  CmprNoise noise;
  double rate;
  // The designer is reset to a fresh state, and the design is made before InitCmprStereo receives
  // it.
  Stereo(const float* param, double r) : rate(r) {
    *designer = CmprDesigner{};
    CmprLongDesign d;
    DesignCmprLong(designer.get(), param, rate, nullptr, &d);
    InitCmprStereo(st.get(), param, d);
  }
  CmprLongDesign Design(const float* param) {
    CmprLongDesign d;
    DesignCmprLong(designer.get(), param, rate, nullptr, &d);
    return d;
  }
  void Run(const std::vector<float>& l, const std::vector<float>& r, std::vector<float>* ol,
           std::vector<float>* orr, int block = 512) {
    // Outputs are resized to the input length and zeroed, replacing the results of any earlier
    // Run.
    ol->assign(l.size(), 0.0f);
    orr->assign(r.size(), 0.0f);
    // The loop is bounded by l's size only, so r and both outputs must be at least that long. For
    // example, 66150 frames in blocks of 512 make 129 full blocks and a final one of 102.
    for (size_t i = 0; i < l.size(); i += block) {
      const int n = static_cast<int>(std::min<size_t>(block, l.size() - i));
      ProcessCmprStereo(st.get(), l.data() + i, r.data() + i, ol->data() + i, orr->data() + i, n, &noise);
    }
  }
};

// Each case changes one parameter from its default and then compares the stereo engine against two
// separate CmprChannel instances fed the same blocks.
TEST(CmprStereo, MatchesTheReferencePathForFixedSettings) {
  struct Case {
    const char* name;
    int index;
    float value;
    double rate;
    int block;
  } cases[] = {
      {"defaults", kTreshold, -40.0f, 44100.0, 512},
      {"odd blocks", kTreshold, -40.0f, 44100.0, 37},
      {"single frames", kTreshold, -40.0f, 44100.0, 1},
      {"hard law", kCmprMode, 1.0f, 44100.0, 512},
      {"long pre-fade", kPreFade, 60.0f, 44100.0, 256},
      {"long release", kRelease, 300.0f, 48000.0, 512},
      {"peak/rms 20", kPeakRms, 20.0f, 96000.0, 1024},
      {"threshold 0", kTreshold, 0.0f, 44100.0, 512},
      {"closing wah", kWahFMin, 8000.0f, 44100.0, 512},
      {"open filters", kInLowPassF, 24000.0f, 192000.0, 512},
  };
  for (const auto& c : cases) {
    float param[kCmprParamCount];
    CmprDefaultParams(param);
    param[c.index] = c.value;
    std::vector<float> inL, inR, outL, outR;
    // 1.5 s of signal: 66150 frames at 44100 Hz.
    TestSignal(c.rate, static_cast<size_t>(c.rate * 1.5), &inL, &inR);
    Stereo fast(param, c.rate);
    fast.Run(inL, inR, &outL, &outR, c.block);

    auto left = std::make_unique<CmprChannel>();
    auto right = std::make_unique<CmprChannel>();
    *left = CmprChannel{};
    *right = CmprChannel{};
    ResetCmprChannel(left.get(), param, c.rate, nullptr);
    ResetCmprChannel(right.get(), param, c.rate, nullptr);
    // A single noise state serves both reference channels, left then right within each block,
    // mirroring the one noise object the stereo engine receives.
    CmprNoise noise;
    std::vector<float> refL(inL.size()), refR(inR.size());
    for (size_t i = 0; i < inL.size(); i += c.block) {
      const int n = static_cast<int>(std::min<size_t>(c.block, inL.size() - i));
      ProcessCmprChannel(left.get(), inL.data() + i, refL.data() + i, n, &noise);
      ProcessCmprChannel(right.get(), inR.data() + i, refR.data() + i, n, &noise);
    }
    double worst = 0.0, level = 0.0;
    for (size_t i = 0; i < refL.size(); ++i) {
      worst = std::max({worst, std::fabs(double(outL[i]) - refL[i]), std::fabs(double(outR[i]) - refR[i])});
      // The signal level is measured on the reference's left channel only, to show the comparison
      // was not between two silences.
      level = std::max(level, std::fabs(double(refL[i])));
    }
    EXPECT_LE(worst, 1e-6) << c.name;
    EXPECT_GT(level, 1e-3) << c.name;  // the comparison saw a signal
    // Equal final seeds show both paths left the shared noise state in the same place.
    EXPECT_EQ(noise.seed, fast.noise.seed) << c.name;
  }
}

// First sample above a tiny level after an impulse at `at`.
int FirstOutput(const std::vector<float>& out, int from) {
  // Returns the index of the first sample whose magnitude exceeds 1e-9, or -1 when the output
  // stays below that.
  for (int i = from; i < static_cast<int>(out.size()); ++i)
    if (std::fabs(out[i]) > 1e-9f) return i;
  return -1;
}

TEST(CmprStereo, NewLookAheadTakesOverAfterTheCrossfade) {
  float param[kCmprParamCount];
  CmprDefaultParams(param);
  param[kInHiPassF] = 0.0f;
  param[kInLowPassF] = 24000.0f;
  param[kWahFMin] = param[kWahFMax] = 24000.0f;
  Stereo s(param, 44100.0);
  std::vector<float> in(4096, 0.0f), outL, outR;
  // A first run at the initial design, before the look-ahead is changed.
  s.Run(in, in, &outL, &outR);
  param[kPreFade] = 10.0f;  // 441 samples
  ApplyCmprLongDesign(s.st.get(), s.Design(param), param);
  EXPECT_TRUE(CmprStereoFading(s.st.get()));
  // 4096 samples outlast the crossfade's 882 samples (20 ms at 44100 Hz).
  s.Run(in, in, &outL, &outR);  // longer than the 20 ms crossfade
  EXPECT_FALSE(CmprStereoFading(s.st.get()));
  in[1000] = 1e-4f;
  s.Run(in, in, &outL, &outR);
  // An impulse at frame 1000 delayed by the new 441-sample look-ahead first appears at 1441.
  EXPECT_EQ(FirstOutput(outL, 0), 1000 + 441);
  EXPECT_EQ(FirstOutput(outR, 0), 1000 + 441);
}

TEST(CmprStereo, NewRateRestartsAtThatRate) {
  float param[kCmprParamCount];
  CmprDefaultParams(param);
  param[kInHiPassF] = 0.0f;
  param[kInLowPassF] = 24000.0f;
  param[kWahFMin] = param[kWahFMax] = 24000.0f;
  Stereo s(param, 44100.0);
  std::vector<float> l, r, outL, outR;
  TestSignal(44100.0, 8192, &l, &r);
  s.Run(l, r, &outL, &outR);
  s.rate = 48000.0;
  ApplyCmprLongDesign(s.st.get(), s.Design(param), param);
  // A design at a new rate is applied without a crossfade.
  EXPECT_FALSE(CmprStereoFading(s.st.get()));
  std::vector<float> in(4096, 0.0f);
  in[1000] = 1e-4f;
  s.Run(in, in, &outL, &outR);
  EXPECT_EQ(FirstOutput(outL, 0), 1000 + 144);  // 3 ms at 48 kHz, from silence
}

TEST(CmprStereo, RatesAreClampedToTheComputableRange) {
  // Rates below the range, including 7999 Hz, clamp to kCmprMinRate; NaN falls back to 44100 Hz.
  EXPECT_EQ(CmprEffectiveRate(1.0), kCmprMinRate);
  EXPECT_EQ(CmprEffectiveRate(7999.0), kCmprMinRate);
  EXPECT_EQ(CmprEffectiveRate(48000.0), 48000.0);
  EXPECT_EQ(CmprEffectiveRate(1e6), kCmprMaxRate);
  EXPECT_EQ(CmprEffectiveRate(std::nan("")), 44100.0);
  // 3 ms at 44100 Hz is 132.3 samples, which gives 132.
  EXPECT_EQ(CmprLookAheadSamples(3.0f, 44100.0), 132u);
  EXPECT_EQ(CmprLookAheadSamples(100.0f, 192000.0), 19200u);
}

}  // namespace
}  // namespace obelune
