// voxsynth.so loaded with dlopen and driven only through the VST 2 binary
// interface, as a host does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <thread>

#include "tests/plugins/vst_test_host.h"

namespace {

using vsthost::Midi;
using vsthost::TestHost;

constexpr const char* kPlugin = VOXSYNTH_SO;

// Rotor frequency parameter value 0 (a still rotor: no Doppler).
constexpr int kRotorFreq = 0;

std::unique_ptr<TestHost> LoadSynth(float rate = 44100, int block = 512) {
  auto host = std::make_unique<TestHost>();
  EXPECT_TRUE(host->Load(kPlugin)) << host->error();
  if (host->effect()) host->Start(rate, block);
  return host;
}

double MaxAbs(const std::vector<float>& x) {
  double m = 0;
  for (float v : x) m = std::max(m, std::fabs(static_cast<double>(v)));
  return m;
}

// Frequency of the strongest spectral peak in [lo, hi] Hz (Hann window,
// coarse scan then a fine one).
double PeakFrequency(const std::vector<float>& x, double rate, double lo, double hi) {
  const size_t n = x.size();
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
  auto power = [&](double f) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / rate);
    std::complex<double> rot = 1, acc = 0;
    for (size_t i = 0; i < n; ++i) {
      acc += w[i] * rot;
      rot *= step;
    }
    return std::norm(acc);
  };
  double best = lo, bestP = -1;
  for (double f = lo; f <= hi; f += 0.5)
    if (double p = power(f); p > bestP) bestP = p, best = f;
  const double c = best;
  for (double f = c - 0.5; f <= c + 0.5; f += 0.01)
    if (double p = power(f); p > bestP) bestP = p, best = f;
  return best;
}

// Renders `total` frames in blocks of `block`, returning the left channel.
std::vector<float> RenderLeft(TestHost& host, int total, int block = 512) {
  std::vector<float> out;
  while (static_cast<int>(out.size()) < total) {
    const int n = std::min(block, total - static_cast<int>(out.size()));
    host.Render(n);
    out.insert(out.end(), host.left().begin(), host.left().end());
  }
  return out;
}

intptr_t NoHostVersion(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
  return opcode == vst2::audioMasterVersion ? 0 : 1;
}

TEST(VoxsynthEntry, BothEntriesExportedAndVersionChecked) {
  void* lib = dlopen(kPlugin, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = vst2::AEffect* (*)(vst2::audioMasterCallback);
  for (const char* name : {"VSTPluginMain", "main"}) {
    void* sym = dlsym(lib, name);
    ASSERT_NE(sym, nullptr) << name;
    Entry entry;
    std::memcpy(&entry, &sym, sizeof(entry));
    EXPECT_EQ(entry(&NoHostVersion), nullptr) << name << ": host answering 0 gets nothing";
    EXPECT_EQ(entry(nullptr), nullptr) << name << ": no host callback, no effect";
  }
  dlclose(lib);

  for (const char* name : {"VSTPluginMain", "main"}) {
    TestHost host;
    ASSERT_TRUE(host.Load(kPlugin, name)) << host.error();
    ASSERT_FALSE(host.calls().empty());
    EXPECT_EQ(host.calls()[0].opcode, vst2::audioMasterVersion);
  }
}

TEST(VoxsynthEntry, EffectRecordDescribesASynth) {
  TestHost host;
  ASSERT_TRUE(host.Load(kPlugin)) << host.error();
  const vst2::AEffect* e = host.effect();
  EXPECT_EQ(e->magic, vst2::FourCharCode('V', 's', 't', 'P'));
  EXPECT_EQ(e->uniqueID, vst2::FourCharCode('V', 'x', '7', 'q'));
  EXPECT_EQ(e->numPrograms, 13);
  EXPECT_EQ(e->numParams, 9);
  EXPECT_EQ(e->numInputs, 0);
  EXPECT_EQ(e->numOutputs, 2);
  EXPECT_TRUE(e->flags & vst2::effFlagsCanReplacing);
  EXPECT_TRUE(e->flags & vst2::effFlagsIsSynth);
  EXPECT_FALSE(e->flags & (vst2::effFlagsHasVu | vst2::effFlagsHasClip | vst2::effFlagsHasEditor));
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_NE(e->process, nullptr);
  EXPECT_EQ(host.Dispatch(vst2::effGetPlugCategory), vst2::kPlugCategSynth);
  EXPECT_EQ(host.Dispatch(vst2::effGetVstVersion), 2);
  EXPECT_EQ(host.Dispatch(vst2::effGetVendorVersion), 1000);
  EXPECT_EQ(host.GetString(vst2::effGetEffectName), "RovUDuruz");
  EXPECT_EQ(host.GetString(vst2::effGetVendorString), "Steinberg Media Technologies");
  EXPECT_EQ(host.GetString(vst2::effGetProductString), "Rov Avad Irevo");
}

TEST(VoxsynthEntry, ResumeAsksForMidi) {
  auto host = LoadSynth();
  bool wantMidi = false;
  for (const auto& c : host->calls())
    if (c.opcode == vst2::audioMasterWantMidi && c.value == 1) wantMidi = true;
  EXPECT_TRUE(wantMidi);
}

TEST(VoxsynthEntry, CanDoAnswers) {
  auto host = LoadSynth();
  const struct {
    const char* text;
    intptr_t answer;
  } cases[] = {{"receiveVstEvents", 1}, {"receiveVstMidiEvent", 1}, {"midiProgramNames", 1},
               {"sendVstEvents", -1},   {"offline", -1},             {"", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(host->Dispatch(vst2::effCanDo, 0, 0, const_cast<char*>(c.text)), c.answer) << c.text;
  EXPECT_EQ(host->Dispatch(vst2::effCanDo, 0, 0, nullptr), 0);
}

TEST(VoxsynthEntry, OutputPins) {
  auto host = LoadSynth();
  for (int i = 0; i < 2; ++i) {
    vst2::VstPinProperties props;
    std::memset(&props, 0, sizeof(props));
    ASSERT_EQ(host->Dispatch(vst2::effGetOutputProperties, i, 0, &props), 1);
    EXPECT_EQ(std::string(props.label), "Vstx " + std::to_string(i + 1));
    EXPECT_EQ(props.flags, vst2::kVstPinIsActive | vst2::kVstPinIsStereo);
  }
  vst2::VstPinProperties props;
  EXPECT_EQ(host->Dispatch(vst2::effGetOutputProperties, 2, 0, &props), 0);
  EXPECT_EQ(host->Dispatch(vst2::effGetInputProperties, 0, 0, &props), 0);
}

TEST(VoxsynthParameters, NamesLabelsAndDefaults) {
  auto host = LoadSynth();
  const struct {
    const char* name;
    const char* label;
    const char* display;
  } expected[9] = {
      {"Rotor Freq", "Hz", "5"},        {"Stereowidth", "m", "0.15"},
      {"R(rotor) / min(X,Y)", "", "0.6"}, {"N of Speakerz", "", "2"},
      {"Wall Refl Coeff", "", "0.5"},   {"Xbox left", "m", "-0.28"},
      {"Xbox right", "m", "0.32"},      {"Ybox fwd", "m", "0.35"},
      {"Ybox bck", "m", "-0.3"},
  };
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(host->GetString(vst2::effGetParamName, i, 0, "junk"), expected[i].name) << i;
    EXPECT_EQ(host->GetString(vst2::effGetParamLabel, i, 0, "junk"), expected[i].label) << i;
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, i, 0, "junk"), expected[i].display) << i;
  }
  // Out-of-range indices leave the host's buffer alone.
  for (int i : {-1, 9, 1000}) {
    EXPECT_EQ(host->GetString(vst2::effGetParamName, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetString(vst2::effGetParamLabel, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetParameter(i), 0.0f);
  }
}

TEST(VoxsynthParameters, HostValuesMapOntoRanges) {
  auto host = LoadSynth();
  const struct {
    int index;
    float x;
    const char* display;
    float back;  // getParameter afterwards
  } cases[] = {
      {0, 0.0f, "0", 0.0f},       {0, 1.0f, "8", 1.0f},       {0, 0.5f, "4", 0.5f},
      {5, 0.0f, "-0.5", 0.0f},    {5, 1.0f, "-0.2", 1.0f},    {8, 1.0f, "-0.2", 1.0f},
      {3, 0.0f, "2", 0.0f},       {3, 0.49f, "2", 0.0f},      {3, 0.5f, "3", 1.0f},
      {3, 0.99f, "3", 1.0f},      {3, 1.0f, "3", 1.0f},
      // Out-of-range host values are clamped.
      {1, 2.0f, "1", 1.0f},       {1, -3.0f, "0", 0.0f},
  };
  for (const auto& c : cases) {
    host->SetParameter(c.index, c.x);
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, c.index), c.display)
        << c.index << " x=" << c.x;
    EXPECT_NEAR(host->GetParameter(c.index), c.back, 1e-6) << c.index << " x=" << c.x;
  }
  // NaN is ignored.
  host->SetParameter(4, 0.25f);
  host->SetParameter(4, std::nanf(""));
  EXPECT_NEAR(host->GetParameter(4), 0.25f, 1e-6);
}

TEST(VoxsynthPrograms, NamesSelectionCopyAndRename) {
  auto host = LoadSynth();
  const char* names[13] = {"All Hrmx Max",  "Organ Hrmx 1",  "Organ Hrmx 2", "Octavez",
                           "MadeInJapan",   "1/F",           "1/sqrt(F)",    "simple numz",
                           "Upto 8th Hrm",  "Upto 10th Hrm", "Upto 12th Hrm", "4+5+6+7 Hrmz",
                           "x4UP,x2up"};
  for (int p = 0; p < 13; ++p) {
    char buf[64] = "junk";
    EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, p, 0, buf), 1);
    EXPECT_STREQ(buf, names[p]);
  }
  char buf[64] = "keep";
  EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, 13, 0, buf), 0);
  EXPECT_EQ(host->Dispatch(vst2::effGetProgramNameIndexed, -1, 0, buf), 0);
  EXPECT_STREQ(buf, "keep");

  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 0);
  host->Dispatch(vst2::effSetProgram, 0, 4);
  EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 4);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), "MadeInJapan");
  for (intptr_t bad : {13, -1, 1000}) {
    host->Dispatch(vst2::effSetProgram, 0, bad);
    EXPECT_EQ(host->Dispatch(vst2::effGetProgram), 4) << bad;
  }

  // Renaming truncates to 23 characters; copying takes amplitudes and name.
  char longName[] = "A program name that is far too long";
  host->Dispatch(vst2::effSetProgramName, 0, 0, longName);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), std::string(longName, 23));
  EXPECT_EQ(host->Dispatch(vst2::effCopyProgram, 12), 1);
  EXPECT_EQ(host->GetString(vst2::effGetProgramNameIndexed, 12), std::string(longName, 23));
  EXPECT_EQ(host->Dispatch(vst2::effCopyProgram, 13), 0);
}

TEST(VoxsynthSound, Note69SoundsAt440AtHostRate) {
  for (float rate : {44100.0f, 48000.0f}) {
    auto host = LoadSynth(rate);
    host->SetParameter(kRotorFreq, 0.0f);
    host->SendMidi({{0x90, 69, 100, 0}});
    std::vector<float> out = RenderLeft(*host, static_cast<int>(rate) + 4096);
    out.erase(out.begin(), out.begin() + 4096);
    EXPECT_NEAR(PeakFrequency(out, rate, 400, 480), 440.0, 0.1) << rate;
  }
}

TEST(VoxsynthSound, FullBendRaisesTwoSemitones) {
  auto host = LoadSynth();
  host->SetParameter(kRotorFreq, 0.0f);
  host->SendMidi({{0x90, 69, 100, 0}, {0xE0, 0x7f, 0x7f, 1}});
  std::vector<float> out = RenderLeft(*host, 44100 + 4096);
  out.erase(out.begin(), out.begin() + 4096);
  EXPECT_NEAR(PeakFrequency(out, 44100, 470, 520), 440.0 * std::pow(2.0, 8191.0 / 4096 / 12), 0.1);
}

TEST(VoxsynthSound, ParameterOrProgramChangeSilencesChord) {
  const struct {
    const char* what;
    bool program;
    int index;
    float x;
  } changes[] = {{"parameter", false, 4, 0.3f}, {"program", true, 3, 0}};
  for (const auto& change : changes) {
    auto host = LoadSynth();
    host->SendMidi({{0x90, 60, 100, 0}, {0x90, 64, 100, 0}, {0x90, 67, 100, 0}});
    std::vector<float> held = RenderLeft(*host, 4096);
    ASSERT_GT(MaxAbs({held.end() - 512, held.end()}), 1e-3) << change.what;
    if (change.program) host->Dispatch(vst2::effSetProgram, 0, change.index);
    else host->SetParameter(change.index, change.x);
    host->Render(512);
    EXPECT_LT(MaxAbs(host->left()), 1e-9) << change.what;
    EXPECT_LT(MaxAbs(host->right()), 1e-9) << change.what;
    // The next note sounds again.
    host->SendMidi({{0x90, 62, 100, 0}});
    std::vector<float> again = RenderLeft(*host, 4096);
    EXPECT_GT(MaxAbs({again.end() - 512, again.end()}), 1e-3) << change.what;
  }
}

TEST(VoxsynthSound, LoudChordStaysWithinFullScale) {
  for (int program : {0, 1, 2}) {
    auto host = LoadSynth();
    host->Dispatch(vst2::effSetProgram, 0, program);
    host->SetParameter(4, 0.0f);  // no reflections: the largest direct gain
    std::vector<Midi> chord;
    for (int k = 0; k < 16; ++k) chord.push_back({0x90, static_cast<uint8_t>(36 + k), 127, 0});
    host->SendMidi(chord);
    std::vector<float> out = RenderLeft(*host, 22050);
    for (float v : out) ASSERT_TRUE(std::isfinite(v) && v >= -1.0f && v <= 1.0f) << v;
    EXPECT_GT(MaxAbs(out), 0.05);
  }
}

TEST(VoxsynthHostAbuse, OddCallsDoNotCrash) {
  // Scan-style open: rate and block size 0, then rendering anyway.
  auto host = LoadSynth(0.0f, 0);
  host->Render(0);
  host->SendMidi({{0x90, 60, 100, -5}, {0x90, 61, 100, 1 << 30}, {0x45, 1, 2, 3}});
  host->Render(64);
  EXPECT_TRUE(host->error().empty()) << host->error();
  // A very large block, more events than the queue holds, sysex records.
  std::vector<Midi> many;
  for (int i = 0; i < 600; ++i) many.push_back({0x90, static_cast<uint8_t>(i & 127), 90, i});
  EXPECT_EQ(host->SendMidi(many), 1);
  vst2::VstEvent sysex{};
  sysex.type = vst2::kVstSysExType;
  host->SendEvents({&sysex, nullptr});
  host->Render(20000);
  EXPECT_TRUE(host->error().empty()) << host->error();
  for (float v : host->left()) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  // Legacy process overwrites as well.
  host->Render(256, /*legacyProcess=*/true);
  for (float v : host->left()) ASSERT_LE(std::fabs(v), 1.0f);
  // Odd rates, unknown opcodes, null pointers.
  for (float rate : {-1.0f, 1.0f, 1e7f, std::nanf("")}) {
    host->Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rate);
    host->Render(128);
  }
  for (int op = 0; op < 80; ++op) {
    if (op == vst2::effClose) continue;
    host->Dispatch(op, 0, 0, nullptr, 0.0f);
  }
  host->Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 44100.0f);
  host->Render(128);
}

TEST(VoxsynthRealTime, DenormalModeRestoredAndNotLeaked) {
  auto host = LoadSynth();
  const unsigned before = _mm_getcsr();
  host->SetParameter(0, 0.3f);
  host->Dispatch(vst2::effSetProgram, 0, 2);
  EXPECT_EQ(_mm_getcsr(), before) << "user-interface calls must not touch the FPU mode";
  host->SendMidi({{0x90, 60, 100, 0}});
  host->Render(512);
  EXPECT_EQ(_mm_getcsr(), before) << "the render call restores the host's mode";
}

TEST(VoxsynthRealTime, ParameterChangesWhileRendering) {
  auto host = LoadSynth();
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    int i = 0;
    while (!stop.load()) {
      host->SetParameter(i % 9, static_cast<float>((i * 37) % 101) / 100.0f);
      if (i % 7 == 0) host->Dispatch(vst2::effSetProgram, 0, i % 13);
      if (i % 11 == 0) host->Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, i % 2 ? 48000.0f : 44100.0f);
      ++i;
    }
  });
  for (int block = 0; block < 300; ++block) {
    host->SendMidi({{0x90, static_cast<uint8_t>(40 + block % 40), 100, 3},
                    {0x80, static_cast<uint8_t>(40 + (block + 20) % 40), 0, 100}});
    host->Render(256);
    for (float v : host->left()) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  }
  stop.store(true);
  ui.join();
}

}  // namespace
