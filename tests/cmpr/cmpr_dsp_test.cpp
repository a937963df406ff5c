// Compressor engine driven directly: designs, laws, look-ahead, rate handling.
#include "plugins/Obelune_Cmpr/cmpr_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/common/test_util.h"

namespace obelune {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Test fixture holding one compressor channel, its parameter array, its noise state and the host
// rate. ResetCmprChannel reads param and rate when Reset is called, so a test sets them first and
// then calls Reset.
struct Channel {
  std::unique_ptr<CmprChannel> ch = std::make_unique<CmprChannel>();
  float param[kCmprParamCount];
  CmprNoise noise;
  double rate = 44100.0;

  Channel() {
    *ch = CmprChannel{};
    CmprDefaultParams(param);
  }
  void Reset(const char* dumpDir = nullptr) { ResetCmprChannel(ch.get(), param, rate, dumpDir); }
  std::vector<float> Run(const std::vector<float>& in) {
    std::vector<float> out(in.size());
    // Feeds the input in blocks of at most 512 samples, as a host would; 1000 samples go in as 512
    // and then 488.
    for (size_t i = 0; i < in.size(); i += 512) {
      const int n = static_cast<int>(std::min<size_t>(512, in.size() - i));
      ProcessCmprChannel(ch.get(), in.data() + i, out.data() + i, n, &noise);
    }
    return out;
  }
  // Input filters and wah opened so that a mid-band sine passes unchanged.
  void OpenFilters() {
    param[kInHiPassF] = 0.0f;
    param[kInLowPassF] = 24000.0f;
    param[kWahFMin] = 24000.0f;
    param[kWahFMax] = 24000.0f;
  }
};

std::vector<float> Sine(double amp, double hz, int n, double rate = 44100.0) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2.0 * kPi * hz * i / rate));
  return v;
}

// Largest magnitude over the last `tail` samples; tail must not exceed v.size(), and passing
// out.size() scans the whole vector.
double PeakOfTail(const std::vector<float>& v, size_t tail) {
  double m = 0.0;
  for (size_t i = v.size() - tail; i < v.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(v[i])));
  return m;
}

TEST(CmprDesign, LengthsFromMillisecondsAtTheHostRate) {
  struct Case {
    double rate;
    float releaseMs, preFadeMs;
    int release, preFade;
  } cases[] = {
      {44100.0, 30.0f, 3.0f, 1323, 132},
      {48000.0, 30.0f, 3.0f, 1440, 144},
      {192000.0, 300.0f, 100.0f, 57600, 19200},
  };
  // Expected lengths are milliseconds times rate over 1000: 30 ms at 44100 Hz gives 1323, and 3 ms
  // gives 132.3, expected as 132. The look-ahead equals the pre-fade length.
  for (const auto& c : cases) {
    Channel ch;
    ch.rate = c.rate;
    ch.param[kRelease] = c.releaseMs;
    ch.param[kPreFade] = c.preFadeMs;
    ch.Reset();
    EXPECT_EQ(ch.ch->smoother.length, c.release) << c.rate;
    EXPECT_EQ(ch.ch->window.length, c.preFade) << c.rate;
    EXPECT_EQ(static_cast<int>(ch.ch->lookAhead), c.preFade) << c.rate;
  }
}

TEST(CmprDesign, GainWindowImpulseEndsAtItsLength) {
  for (int n : {8, 132, 1000, 4096, 6000}) {
    auto w = std::make_unique<GainWindow>();
    *w = GainWindow{};
    DesignGainWindow(w.get(), n, nullptr);
    std::vector<double> h;
    double peak = 0.0, sum = 0.0;
    // Drive the processing form of the window by hand.
    for (int i = 0; i < n + 2000; ++i) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double y = w->gain[k] * (i == 0 ? 1.0 : 0.0) - w->a1[k] * w->y1[k] - w->a2[k] * w->y2[k];
        w->y2[k] = w->y1[k];
        w->y1[k] = y;
        s += y;
      }
      w->ring[i & kCmprRingMask] = s;
      // Adds 0.75 times the sum from n samples earlier, read from the ring. For i < n the unsigned
      // subtraction wraps, and the mask keeps the index inside the ring.
      const double out = s + 0.75 * w->ring[(static_cast<uint32_t>(i) - n) & kCmprRingMask];
      h.push_back(out);
      peak = std::max(peak, std::fabs(out));
      sum += out;
    }
    // From sample n on, the delayed term must cancel what the sections still ring, leaving under
    // 1e-9 of the peak for 2000 samples.
    for (int i = n; i < n + 2000; ++i) ASSERT_LT(std::fabs(h[i]), 1e-9 * peak) << "N=" << n << " i=" << i;
    // Normalised to unit gain (the measurement covers the whole window).
    EXPECT_NEAR(sum, 1.0, 1e-9) << n;
  }
}

TEST(CmprDesign, ReleaseSmootherHasUnitDcGain) {
  auto s = std::make_unique<ReleaseSmoother>();
  *s = ReleaseSmoother{};
  DesignReleaseSmoother(s.get(), 1323, nullptr);
  EXPECT_EQ(s->length, 1323);
  // Ties the first section's t coefficient to its r coefficient and the length through this closed
  // form, to within 1e-15.
  EXPECT_NEAR(s->t[0], (s->r[0] + 1.0) * (std::pow(3.16 * kPi / 1323, 2) - 1.0), 1e-15);
  double y = 0.0;
  // Unlike the window, these sections run in series, since x is replaced by each section's output.
  // A constant input of 1 over 200000 steps settles to the DC gain.
  for (int i = 0; i < 200000; ++i) {
    double x = 1.0;
    for (int k = 0; k < 3; ++k) {
      const double v = s->g[k] * x - s->t[k] * s->y1[k] - s->r[k] * s->y2[k];
      s->y2[k] = s->y1[k];
      s->y1[k] = v;
      x = v;
    }
    y = x;
  }
  EXPECT_NEAR(y, 1.0, 1e-6);
}

class CmprDumpTest : public tsc::test::TempDirTest {};

TEST_F(CmprDumpTest, DumpsOnlyIntoTheNamedFolderAndPeakAt32760) {
  Channel ch;
  // With no folder named, Reset must not write win.wav into the working directory.
  ch.Reset(nullptr);
  EXPECT_FALSE(std::filesystem::exists("win.wav"));
  Channel dumped;
  const std::string folder = dir().string();
  dumped.Reset(folder.c_str());
  for (const char* name : {"win.wav", "winold.wav"}) {
    const auto bytes = tsc::test::ReadFileBytes(folder + "/" + name);
    ASSERT_GT(bytes.size(), 44u) << name;
    // Samples follow the 44-byte header, two bytes each.
    const size_t count = (bytes.size() - 44) / 2;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    int peak = 0;
    // The first half is the impulse response, scaled to a peak of 32760.
    for (size_t i = 0; i < count / 2; ++i) {
      // Builds each little-endian 16-bit sample and casts it to int16_t so negative values keep
      // their sign.
      const int v = static_cast<int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8));
      peak = std::max(peak, v);
    }
    EXPECT_EQ(peak, 32760) << name;
    // The step part of a settled smoother approaches 16384.
    const int last = static_cast<int16_t>(bytes[44 + 2 * (count - 1)] | (bytes[45 + 2 * (count - 1)] << 8));
    EXPECT_NEAR(last, 16384, 2) << name;
  }
  // winold.wav holds exactly 8192 samples after its header.
  EXPECT_EQ(tsc::test::ReadFileBytes(folder + "/winold.wav").size(), 44u + 2u * 8192u);
}

TEST(CmprProcess, SilenceStaysSilent) {
  Channel ch;
  ch.Reset();
  const auto out = ch.Run(std::vector<float>(44100, 0.0f));
  EXPECT_LT(PeakOfTail(out, out.size()), 1e-20);
}

TEST(CmprProcess, SteadySineFollowsTheLaws) {
  // Detector settled on a sine of power p: soft gain V/sqrt(PR p + T^2),
  // hard gain V/sqrt(max(PR p, T^2)).
  struct Case {
    float mode;
    double amp;
  } cases[] = {{0.0f, 0.5}, {0.0f, 0.005}, {1.0f, 0.5}, {1.0f, 0.001}};
  for (const auto& c : cases) {
    Channel ch;
    ch.OpenFilters();
    ch.param[kCmprMode] = c.mode;
    ch.Reset();
    const auto out = ch.Run(Sine(c.amp, 1000.0, 44100 * 2));
    // With k = ln(10)/20, exp(k*dB) equals 10^(dB/20). T2 and PR are therefore squared amplitudes,
    // and V is the output volume less the overload term.
    const double k = std::log(10.0) / 20.0;
    const double T2 = std::exp(2 * k * ch.param[kTreshold]);
    const double PR = std::exp(2 * k * ch.param[kPeakRms]);
    const double V = std::exp(k * (ch.param[kOutVol] - ch.param[kPeakRmsOvldEn]));
    // p is the sine's squared amplitude, e.g. 0.25 for amp 0.5. The peak over the last 4410
    // samples divided by amp must match the law within 3 %.
    const double p = c.amp * c.amp;
    // Modes below 0.5 use the soft law, and the rest use the hard one.
    const double gain = c.mode < 0.5f ? V / std::sqrt(PR * p + T2) : V / std::sqrt(std::max(PR * p, T2));
    EXPECT_NEAR(PeakOfTail(out, 4410) / c.amp, gain, 0.03 * gain) << "mode " << c.mode << " amp " << c.amp;
  }
}

TEST(CmprProcess, LookAheadDelaysBySamplesOfPreFade) {
  for (float ms : {3.0f, 10.0f}) {
    Channel ch;
    ch.OpenFilters();
    ch.param[kPreFade] = ms;
    // lookAhead is read after Reset, which sets it from kPreFade and the rate.
    ch.Reset();
    const int P = static_cast<int>(ch.ch->lookAhead);
    std::vector<float> in(20000, 0.0f);
    const int at = 10000;
    in[at] = 1e-4f;  // far below the threshold: constant gain
    const auto out = ch.Run(in);
    int first = -1;
    for (int i = 0; i < static_cast<int>(out.size()); ++i)
      if (std::fabs(out[i]) > 1e-9) {
        first = i;
        break;
      }
    // With the filters open only the look-ahead moves the onset, so the first nonzero output is at
    // at + P.
    EXPECT_EQ(first, at + P) << ms;
  }
}

TEST(CmprProcess, StaysFiniteWhereTheWahWouldDiverge) {
  struct Case {
    float treshold, peakRms, wahMax;
  } cases[] = {{-40.0f, 30.0f, 24000.0f}, {0.0f, 4.0f, 3500.0f}, {-80.0f, 30.0f, 11025.0f}};
  for (const auto& c : cases) {
    Channel ch;
    ch.param[kTreshold] = c.treshold;
    ch.param[kPeakRms] = c.peakRms;
    ch.param[kWahFMax] = c.wahMax;
    ch.param[kInLowPassF] = 24000.0f;
    ch.Reset();
    const auto out = ch.Run(Sine(0.9, 300.0, 44100));
    // Only finiteness is checked for these extreme threshold, peak/RMS and wah settings.
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << c.treshold << " " << c.peakRms;
  }
}

TEST(CmprProcess, DisabledChannelWritesSilence) {
  Channel ch;
  ch.Reset();
  ch.ch->enabled = false;
  // The output is filled with 123 first so the test shows that every sample is overwritten with
  // zero.
  std::vector<float> in(64, 0.5f), out(64, 123.0f);
  EXPECT_FALSE(ProcessCmprChannel(ch.ch.get(), in.data(), out.data(), 64, &ch.noise));
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace obelune
