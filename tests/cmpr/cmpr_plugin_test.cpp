// Obelune_Cmpr.so loaded with dlopen and driven only through the VST 2 binary
// interface, as a host does.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <atomic>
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
  EXPECT_EQ(host->Dispatch(vst2::effGetEffectName, 0, 0, text), 0);   // no effect name, as before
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

TEST(CmprPlugin, ParameterChangeRestartsFromSilenceAtTheNextBlock) {
  auto host = LoadCmpr();
  const auto in = Sine(0.3, 800.0, 8192);
  std::vector<float> first, second, outR;
  RunStereo(*host, in, in, first, outR);
  host->SetParameter(8, 1.0f);  // "Out Vol" 0 dB: 2 dB louder
  RunStereo(*host, in, in, second, outR);
  // Both runs start from silence; the second is the first scaled by 2 dB.
  const double ratio = std::pow(10.0, 2.0 / 20.0);
  for (size_t i = 4096; i < first.size(); ++i) ASSERT_NEAR(second[i], first[i] * ratio, 1e-4) << i;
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
