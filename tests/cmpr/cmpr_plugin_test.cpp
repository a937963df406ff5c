// Obelune_Cmpr.so loaded with dlopen and driven only through the VST 2 binary
// interface, as a host does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/plugins/vst_test_host.h"

namespace {

using vsthost::TestHost;
namespace fs = std::filesystem;

constexpr const char* kPlugin = CMPR_SO;

std::unique_ptr<TestHost> LoadCmpr(const std::string& path = kPlugin, float rate = 44100) {
  auto host = std::make_unique<TestHost>();
  EXPECT_TRUE(host->Load(path)) << host->error();
  if (host->effect()) host->Start(rate, 512);
  return host;
}

// Runs a stereo block through processReplacing with our own buffers.
void RunStereo(TestHost& host, const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& outL,
         std::vector<float>& outR) {
  outL.assign(inL.size(), 777.0f);
  outR.assign(inR.size(), 777.0f);
  for (size_t i = 0; i < inL.size(); i += 512) {
    const int n = static_cast<int>(std::min<size_t>(512, inL.size() - i));
    float* ins[2] = {const_cast<float*>(inL.data() + i), const_cast<float*>(inR.data() + i)};
    float* outs[2] = {outL.data() + i, outR.data() + i};
    host.effect()->processReplacing(host.effect(), ins, outs, n);
  }
}

std::vector<float> Sine(double amp, double hz, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / 44100.0));
  return v;
}

TEST(CmprPlugin, IdentityAndEntry) {
  auto host = LoadCmpr();
  vst2::AEffect* e = host->effect();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->magic, vst2::kEffectMagic);
  EXPECT_EQ(e->uniqueID, vst2::FourCharCode('W', 'q', '7', 'k'));
  EXPECT_EQ(e->numInputs, 2);
  EXPECT_EQ(e->numOutputs, 2);
  EXPECT_EQ(e->numParams, 13);
  EXPECT_EQ(e->numPrograms, 32);
  EXPECT_TRUE(e->flags & vst2::effFlagsCanReplacing);
  EXPECT_TRUE(e->flags & vst2::effFlagsHasVu);
  EXPECT_FALSE(e->flags & vst2::effFlagsIsSynth);
  EXPECT_EQ(host->Dispatch(vst2::effGetVstVersion), 2300);
  EXPECT_EQ(host->Dispatch(vst2::effCanDo, 0, 0, const_cast<char*>("receiveVstEvents")), 0);
  char text[vst2::kVstMaxVendorStrLen] = {};
  EXPECT_EQ(host->Dispatch(vst2::effGetVendorString, 0, 0, text), 1);
  EXPECT_STREQ(text, "Tonescope");
  EXPECT_EQ(host->Dispatch(vst2::effGetEffectName, 0, 0, text), 0);  // no effect name, as before
  EXPECT_EQ(host->Dispatch(vst2::effGetProductString, 0, 0, text), 0);

  TestHost refused(0);  // a host without an interface version gets nothing
  EXPECT_FALSE(refused.Load(kPlugin));
}

TEST(CmprPlugin, ParameterTexts) {
  auto host = LoadCmpr();
  struct Case {
    int index;
    const char* name;
    const char* label;
    const char* display;
  } cases[] = {
      {0, "Treshold", "Db", "(-40)"},      {1, "Release", "ms", "(30)"},
      {2, "In HiPass F", "Hz", "(2000)"},  {3, "In LowPass F", "Hz", "(3500)"},
      {4, "Wah F min", "Hz", "(250)"},     {5, "Wah F max", "Hz", "(3500)"},
      {6, "Out HiPass F", "Hz", "(10)"},   {7, "Peak/RMS", "dB", "(4)"},
      {8, "Out Vol", "dB", "(-2)"},        {9, "Pre-Fade", "ms", "(3)"},
      {10, "Peak/RMS ovld en", "dB", "(0)"}, {11, "Cmpr Mode", "", "Soft"},
      {12, "aux chnl", "mode", "R=L"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host->GetString(vst2::effGetParamName, c.index), c.name);
    EXPECT_EQ(host->GetString(vst2::effGetParamLabel, c.index), c.label) << c.name;
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, c.index), c.display) << c.name;
  }
  EXPECT_FLOAT_EQ(host->GetParameter(7), 4.0f / 30.0f);
  // Outside the table nothing is written and the value is 0.
  EXPECT_EQ(host->GetString(vst2::effGetParamName, 13, 0, "keep"), "keep");
  EXPECT_EQ(host->GetParameter(13), 0.0f);
  // Host values 0 and 1 are the minimum and the maximum.
  host->SetParameter(0, 0.0f);
  EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, 0), "(-80)");
  host->SetParameter(0, 1.0f);
  EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, 0), "(0)");
  // Values outside 0 ... 1 are clamped, NaN is ignored.
  host->SetParameter(1, 2.0f);
  EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, 1), "(300)");
  host->SetParameter(1, std::nanf(""));
  EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, 1), "(300)");
}

TEST(CmprPlugin, WordDisplays) {
  auto host = LoadCmpr();
  struct Case {
    int index;
    float x;
    const char* display;
  } cases[] = {
      {11, 0.5f, "Soft"},           {11, 0.51f, "Hard"},
      {12, 0.0f, "R=L"},            {12, 0.98f / 3.5f, "R=L"},
      {12, 0.99f / 3.5f, "R=Detector"}, {12, 2.0f / 3.5f, "R=GainRed"},
      {12, 1.0f, "R=WahPos"},
  };
  for (const auto& c : cases) {
    host->SetParameter(c.index, c.x);
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, c.index), c.display) << c.index << " " << c.x;
  }
}

TEST(CmprPlugin, ModeHalfShowsSoftButCompressesHard) {
  const auto in = Sine(0.5, 1000.0, 44100);
  std::vector<float> at05, at1, soft, outR;
  for (float x : {0.5f, 1.0f, 0.0f}) {
    auto host = LoadCmpr();
    host->SetParameter(11, x);
    RunStereo(*host, in, in, x == 0.5f ? at05 : (x == 1.0f ? at1 : soft), outR);
  }
  EXPECT_EQ(at05, at1);
  EXPECT_NE(at05, soft);
}

TEST(CmprPlugin, ProgramsAndVu) {
  auto host = LoadCmpr();
  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 0);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "<empty0>");
  host->Dispatch(vst2::effSetProgram, 0, 5);
  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 0);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "<empty0>");
  host->Dispatch(vst2::effSetProgramName, 0, 0, const_cast<char*>("renamed"));
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "<empty0>");
  // Every program's name is listed; outside the 32 nothing is.
  for (int p : {0, 7, 31}) {
    char name[vst2::kVstMaxProgNameLen] = {};
    EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, p, 0, name), 1);
    EXPECT_EQ(std::string(name), "<empty" + std::to_string(p) + ">");
  }
  char name[vst2::kVstMaxProgNameLen] = "keep";
  EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, 32, 0, name), 0);
  EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, -1, 0, name), 0);
  EXPECT_STREQ(name, "keep");

  // The meter shows the gain reduction: none on silence, deep on a loud
  // signal far above the -40 dB threshold.
  std::vector<float> outL, outR;
  RunStereo(*host, std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f), outL, outR);
  EXPECT_EQ(host->Dispatch(vst2::effGetVu), 0);
  RunStereo(*host, Sine(0.9, 500, 8192), Sine(0.9, 500, 8192), outL, outR);
  const intptr_t vu = host->Dispatch(vst2::effGetVu);
  EXPECT_GT(vu, 32767 * 9 / 10);
  EXPECT_LE(vu, 32767);
}

TEST(CmprPlugin, EveryParameterButPreFadeCanBeAutomated) {
  auto host = LoadCmpr();
  for (int i = 0; i < 13; ++i) EXPECT_EQ(host->Dispatch(vst2::effCanBeAutomated, i), i == 9 ? 0 : 1) << i;
  EXPECT_EQ(host->Dispatch(vst2::effCanBeAutomated, 13), 0);
  EXPECT_EQ(host->Dispatch(vst2::effCanBeAutomated, -1), 0);
}

class CmprFolderTest : public tsc::test::TempDirTest {};

TEST_F(CmprFolderTest, LastProgramFileFixesTheProgram) {
  // A copy of the library in a folder whose DUra1/lastprg.txt holds 7.
  const fs::path lib = dir() / "Obelune_Cmpr.so";
  fs::copy_file(kPlugin, lib);
  fs::create_directory(dir() / "DUra1");
  tsc::test::WriteFileText(dir() / "DUra1" / "lastprg.txt", "7\n");
  auto host = LoadCmpr(lib.string());
  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 7);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "<empty7>");
  host->Dispatch(vst2::effSetProgram, 0, 3);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "<empty7>");
  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 7);
}

TEST(CmprPlugin, SilenceInGivesSilenceOut) {
  auto host = LoadCmpr();
  const std::vector<float> zeros(44100, 0.0f);
  std::vector<float> outL, outR;
  RunStereo(*host, zeros, zeros, outL, outR);
  for (size_t i = 0; i < outL.size(); ++i) {
    ASSERT_LT(std::fabs(outL[i]), 1e-20f);
    ASSERT_LT(std::fabs(outR[i]), 1e-20f);
  }
}

TEST(CmprPlugin, SuspendedLeftChannelWritesSilence) {
  auto host = LoadCmpr();
  const auto in = Sine(0.3, 800.0, 8192);
  std::vector<float> outL, outR;
  host->Dispatch(vst2::effMainsChanged, 0, 0);  // suspend
  RunStereo(*host, in, in, outL, outR);
  for (float v : outL) ASSERT_EQ(v, 0.0f);
  double right = 0;
  for (float v : outR) right = std::max(right, std::fabs(static_cast<double>(v)));
  EXPECT_GT(right, 1e-3);
  host->Dispatch(vst2::effMainsChanged, 0, 1);  // resume
  RunStereo(*host, in, in, outL, outR);
  double left = 0;
  for (float v : outL) left = std::max(left, std::fabs(static_cast<double>(v)));
  EXPECT_GT(left, 1e-3);
}

double Rms(const std::vector<float>& v, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
  return std::sqrt(e / double(to - from));
}

TEST(CmprPlugin, ParameterChangeKeepsTheSignalAndGlides) {
  auto host = LoadCmpr();
  const auto in = Sine(0.3, 800.0, 16384);
  std::vector<float> first, second, outR;
  RunStereo(*host, in, in, first, outR);
  host->SetParameter(8, 1.0f);  // "Out Vol" 0 dB: 2 dB louder
  RunStereo(*host, in, in, second, outR);
  // No restart: the block after the change holds the level of the block
  // before it (within the 2 dB the level moves to), and no sample jumps.
  const double before = Rms(first, first.size() - 512, first.size());
  const double after = Rms(second, 0, 512);
  EXPECT_GT(after, before * 0.97);
  EXPECT_LT(after, before * std::pow(10.0, 2.0 / 20.0) * 1.01);
  EXPECT_LT(std::fabs(second[0] - first.back()), 0.05 * before * std::sqrt(2.0));
  // Settled: 2 dB up.
  EXPECT_NEAR(Rms(second, 8192, 16384) / Rms(first, 8192, 16384), std::pow(10.0, 2.0 / 20.0), 2e-3);
}

// Peak of the output above 8 kHz: an eighth-order Butterworth high-pass
// (four sections) over the whole run, peak taken from `from` on.
double PeakAbove8k(const std::vector<float>& v, size_t from, double rate = 44100.0) {
  const double qs[4] = {0.50979558, 0.60134489, 0.89997622, 2.5629154};
  std::vector<double> x(v.begin(), v.end());
  for (double q : qs) {
    const double w0 = 2.0 * M_PI * 8000.0 / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + cw) / 2.0 / a0, b1 = -(1.0 + cw) / a0, b2 = b0;
    const double a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& s : x) {
      const double y = b0 * s + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = s;
      y2 = y1;
      y1 = y;
      s = y;
    }
  }
  double peak = 0;
  for (size_t i = from; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

TEST(CmprPlugin, SweepsStayFreeOfClicks) {
  // Each parameter moves every block (as host automation does) from its
  // lowest to its highest value and back, over a tone whose level swings
  // through the threshold. The peak above 8 kHz stays 40 dB below the output
  // RMS, as in a static run.
  for (const double rate : {44100.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const size_t kLength = static_cast<size_t>(rate) * 3;
    std::vector<float> in(kLength);
    for (size_t i = 0; i < kLength; ++i)
      in[i] = static_cast<float>((0.05 + 0.5 * (0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * i / rate))) *
                                 std::sin(2 * M_PI * 440.0 * i / rate));
    const size_t settle = static_cast<size_t>(rate) / 2;
    struct Case {
      const char* name;
      int index;  // -1: static
    } cases[] = {{"static", -1},  {"Treshold", 0},     {"Release", 1}, {"Peak/RMS", 7},
                 {"Pre-Fade", 9}, {"In LowPass F", 3}, {"Out Vol", 8}, {"Cmpr Mode", 11}};
    for (const auto& c : cases) {
      auto host = LoadCmpr(kPlugin, static_cast<float>(rate));
      std::vector<float> outL(kLength), outR(kLength);
      for (size_t i = 0; i < kLength; i += 512) {
        const int n = static_cast<int>(std::min<size_t>(512, kLength - i));
        if (c.index >= 0 && i >= settle) {
          const double phase = double(i - settle) / double(kLength - settle);  // 0 ... 1
          host->SetParameter(c.index, static_cast<float>(1.0 - std::fabs(2.0 * phase - 1.0)));
        }
        float* ins[2] = {in.data() + i, in.data() + i};
        float* outs[2] = {outL.data() + i, outR.data() + i};
        host->effect()->processReplacing(host->effect(), ins, outs, n);
      }
      const double rms = Rms(outL, settle, kLength);
      const double peak = PeakAbove8k(outL, settle, rate);
      ASSERT_GT(rms, 1e-3) << c.name;
      EXPECT_LT(20.0 * std::log10(peak / rms), -40.0) << c.name;
      for (float v : outR) ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
  }
}

TEST(CmprPlugin, LatencyIsTheLookAheadAndTheHostIsTold) {
  struct Case {
    float rate;
    float preFade;  // host value
    int delay;
  } cases[] = {
      {44100.0f, 2.5f / 99.5f, 132},
      {48000.0f, 2.5f / 99.5f, 144},  // 3 ms
      {44100.0f, 9.5f / 99.5f, 441},
      {48000.0f, 9.5f / 99.5f, 480},  // 10 ms
  };
  for (const auto& c : cases) {
    auto host = LoadCmpr(kPlugin, c.rate);
    host->SetParameter(9, c.preFade);
    EXPECT_EQ(host->effect()->initialDelay, c.delay) << c.rate << " " << c.preFade;
  }
  // A change of "Pre-Fade" or of the rate is reported once through
  // ioChanged; a value that keeps the latency reports nothing.
  auto host = LoadCmpr();
  auto ioChanges = [&] {
    int count = 0;
    for (const auto& call : host->calls()) count += call.opcode == vst2::audioMasterIOChanged;
    return count;
  };
  EXPECT_EQ(host->effect()->initialDelay, 132);
  const int before = ioChanges();
  host->SetParameter(9, 9.5f / 99.5f);
  EXPECT_EQ(host->effect()->initialDelay, 441);
  EXPECT_EQ(ioChanges(), before + 1);
  host->SetParameter(9, 9.5f / 99.5f);
  EXPECT_EQ(ioChanges(), before + 1);
  host->Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 96000.0f);
  EXPECT_EQ(host->effect()->initialDelay, 960);
  EXPECT_EQ(ioChanges(), before + 2);
}

TEST(CmprPlugin, PreFadeChangeMovesTheDelayWhilePlaying) {
  // After a change the new look-ahead takes over (once the helper thread's
  // design is in and the crossfade is done): an impulse comes out at the
  // latency the host was told.
  auto host = LoadCmpr();
  host->SetParameter(2, 0.0f);
  host->SetParameter(3, 1.0f);
  host->SetParameter(4, 1.0f);
  host->SetParameter(5, 1.0f);
  std::vector<float> silence(4096, 0.0f), outL, outR;
  RunStereo(*host, silence, silence, outL, outR);
  host->SetParameter(9, 9.5f / 99.5f);  // 10 ms
  const int delay = host->effect()->initialDelay;
  ASSERT_EQ(delay, 441);
  int first = -1;
  for (int attempt = 0; attempt < 100 && first != 1000 + delay; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RunStereo(*host, silence, silence, outL, outR);
    std::vector<float> in(4096, 0.0f);
    in[1000] = 1e-4f;
    RunStereo(*host, in, in, outL, outR);
    first = -1;
    for (int i = 0; i < static_cast<int>(outL.size()); ++i)
      if (std::fabs(outL[i]) > 1e-9f) {
        first = i;
        break;
      }
  }
  EXPECT_EQ(first, 1000 + delay);
}

TEST(CmprPlugin, RatesBelow8kHzAreClampedAndStayFinite) {
  for (float rate : {1.0f, 100.0f, 500.0f, 4000.0f, 7999.0f}) {
    auto host = LoadCmpr(kPlugin, rate);
    EXPECT_EQ(host->effect()->initialDelay, 24) << rate;  // 3 ms at 8 kHz
    std::vector<float> outL, outR;
    RunStereo(*host, Sine(0.8, 300.0, 16384), Sine(0.8, 300.0, 16384), outL, outR);
    double peak = 0;
    for (size_t i = 0; i < outL.size(); ++i) {
      ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << rate << " at " << i;
      peak = std::max(peak, std::fabs(double(outL[i])));
    }
    EXPECT_GT(peak, 1e-3) << rate;
  }
}

TEST(CmprPlugin, HostRateSetsTheLookAhead) {
  // An impulse far below the threshold comes out after "Pre-Fade" samples at
  // the host's rate (3 ms: 132 at 44.1 kHz, 144 at 48 kHz).
  for (auto [rate, expected] : {std::pair{44100.0f, 132}, std::pair{48000.0f, 144}}) {
    auto host = LoadCmpr(kPlugin, rate);
    host->SetParameter(2, 0.0f);  // input high-pass off
    host->SetParameter(3, 1.0f);  // input low-pass open
    host->SetParameter(4, 1.0f);  // wah open
    host->SetParameter(5, 1.0f);
    std::vector<float> in(20000, 0.0f), outL, outR;
    in[10000] = 1e-4f;
    RunStereo(*host, in, in, outL, outR);
    int first = -1;
    for (int i = 0; i < static_cast<int>(outL.size()); ++i)
      if (std::fabs(outL[i]) > 1e-9f) {
        first = i;
        break;
      }
    EXPECT_EQ(first, 10000 + expected) << rate;
  }
}

TEST(CmprPlugin, ParameterChangesWhileTheAudioThreadRuns) {
  // The user-interface thread moves parameters while the audio thread
  // processes: every block stays finite and the last setting wins.
  auto host = LoadCmpr();
  std::atomic<bool> done{false};
  std::thread ui([&] {
    for (int i = 0; i < 200; ++i) host->SetParameter(i % 13, static_cast<float>((i * 37) % 101) / 100.0f);
    host->SetParameter(0, 0.25f);
    done = true;
  });
  const auto in = Sine(0.5, 440.0, 512);
  std::vector<float> outL, outR;
  while (!done) {
    RunStereo(*host, in, in, outL, outR);
    for (size_t i = 0; i < outL.size(); ++i) ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i]));
  }
  ui.join();
  EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, 0), "(-60)");
}

}  // namespace
