// voxsynth.so loaded with dlopen and driven only through the VST 2 binary
// interface, as a host does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <thread>

#include "tests/plugins/vst_test_host.h"

namespace {

using vsthost::Midi;
using vsthost::TestHost;

// The library path comes from the VOXSYNTH_SO macro, so every test opens the same shared object
// through dlopen rather than linking against it.
constexpr const char* kPlugin = VOXSYNTH_SO;

// Rotor frequency parameter value 0 (a still rotor: no Doppler).
constexpr int kRotorFreq = 0;

// Load failure is reported with EXPECT, with the host's error text, so the test keeps running.
// Start is only called when an effect record came back. The defaults of 44100 Hz and 512-frame
// blocks are the figures the tests' raw frame counts assume, e.g. 882 frames is 20 ms and 4410 is
// 100 ms at 44100.
std::unique_ptr<TestHost> LoadSynth(float rate = 44100, int block = 512) {
  auto host = std::make_unique<TestHost>();
  EXPECT_TRUE(host->Load(kPlugin)) << host->error();
  if (host->effect()) host->Start(rate, block);
  return host;
}

// Largest absolute sample, compared in double. An empty vector gives 0.
double MaxAbs(const std::vector<float>& x) {
  double m = 0;
  for (float v : x) m = std::max(m, std::fabs(static_cast<double>(v)));
  return m;
}

// Frequency of the strongest spectral peak in [lo, hi] Hz (Hann window,
// coarse scan then a fine one).
double PeakFrequency(const std::vector<float>& x, double rate, double lo, double hi) {
  // Each sample is weighted by a periodic Hann window, 0.5 - 0.5 cos(2πi/n), which is 0 at i = 0
  // and peaks at i = n/2. This lowers the leakage that the block edges would spread around the
  // peak.
  const size_t n = x.size();
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
  // Evaluates the windowed spectrum at any frequency f, not just at DFT bins. A unit phasor
  // advances by -2πf/rate radians per sample, so acc is the sum of w[i]·e^(-j2πf·i/rate). The
  // result is its squared magnitude, at a cost of n multiply-adds per call.
  auto power = [&](double f) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / rate);
    std::complex<double> rot = 1, acc = 0;
    for (size_t i = 0; i < n; ++i) {
      acc += w[i] * rot;
      rot *= step;
    }
    return std::norm(acc);
  };
  // bestP starts at -1 so the first power, which is never negative, always wins. A 400..480 Hz
  // search takes 161 coarse evaluations 0.5 Hz apart. For one second of signal, the Hann main lobe
  // is about ±2 Hz wide, so a 0.5 Hz grid lands inside it.
  double best = lo, bestP = -1;
  for (double f = lo; f <= hi; f += 0.5)
    if (double p = power(f); p > bestP) bestP = p, best = f;
  // The fine pass scans ±0.5 Hz around the coarse winner in 0.01 Hz steps, about 101 evaluations.
  // It can step up to 0.5 Hz outside [lo, hi]. Because bestP carries over, it only moves best on a
  // strictly higher power, giving 0.01 Hz resolution against the tests' 0.1 Hz tolerances.
  const double c = best;
  for (double f = c - 0.5; f <= c + 0.5; f += 0.01)
    if (double p = power(f); p > bestP) bestP = p, best = f;
  return best;
}

// Renders `total` frames in blocks of `block`, returning the left channel.
std::vector<float> RenderLeft(TestHost& host, int total, int block = 512) {
  // Each Render call is followed by appending whatever left() now holds. The loop ends once at
  // least total frames are collected. For example, 48000 + 4096 = 52096 frames in 512-frame blocks
  // is 101 full blocks (51712) and a final block of 384.
  std::vector<float> out;
  while (static_cast<int>(out.size()) < total) {
    const int n = std::min(block, total - static_cast<int>(out.size()));
    host.Render(n);
    out.insert(out.end(), host.left().begin(), host.left().end());
  }
  return out;
}

// One render's two channels, filled in step so both vectors have the same length.
struct Stereo {
  std::vector<float> left, right;
};

// Renders `total` frames in blocks of `block` into both channels.
Stereo RenderStereo(TestHost& host, int total, int block = 512) {
  // Same loop as RenderLeft. The count is taken from the left channel, and the right channel is
  // appended from the same call each time.
  Stereo out;
  while (static_cast<int>(out.left.size()) < total) {
    const int n = std::min(block, total - static_cast<int>(out.left.size()));
    host.Render(n);
    out.left.insert(out.left.end(), host.left().begin(), host.left().end());
    out.right.insert(out.right.end(), host.right().begin(), host.right().end());
  }
  return out;
}

// RMS of both channels over [start, start + n).
double Rms(const Stereo& x, size_t start, size_t n) {
  // Both channels' squares are summed and divided by 2n. A sine of amplitude A on both channels
  // gives A/√2. Indices are not checked, so start + n must fit both vectors, and n must not be 0.
  double sum = 0;
  for (size_t i = start; i < start + n; ++i) sum += x.left[i] * x.left[i] + x.right[i] * x.right[i];
  return std::sqrt(sum / (2.0 * n));
}

// Amplitude ratio in dB: 2 gives about 6.02, 0.5 about -6.02, and 0 gives minus infinity. Energy
// ratios are halved after this call to read as power dB.
double Db(double ratio) { return 20 * std::log10(ratio); }

// Energy above `lo` Hz of both channels over [start, start + n): Hann window,
// direct DFT of the bins from lo up to half the rate.
double HighBandEnergy(const Stereo& x, size_t start, size_t n, double rate, double lo) {
  // For each channel, the Hann-windowed block's DFT is computed directly, bin by bin from
  // ceil(lo·n/rate) up to n/2, and all squared magnitudes are summed. For n = 882 at 44100 Hz with
  // lo = 10000, bins are 50 Hz apart and run from 200 to 441. The cost is about n²/2 per channel.
  double energy = 0;
  for (const std::vector<float>* ch : {&x.left, &x.right}) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = (*ch)[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    // Bin k sits at k·rate/n Hz, so the first bin at or above lo is the ceiling. For n = 1024 at
    // 44100, 8000 Hz gives 185.76, so the scan starts at bin 186.
    for (size_t k = static_cast<size_t>(std::ceil(lo * n / rate)); k <= n / 2; ++k) {
      const std::complex<double> step = std::polar(1.0, -2 * M_PI * k / n);
      std::complex<double> rot = 1, acc = 0;
      for (size_t i = 0; i < n; ++i) {
        acc += w[i] * rot;
        rot *= step;
      }
      energy += std::norm(acc);
    }
  }
  return energy;
}

// Four note-on messages (status 0x90, velocity 100): keys 60, 64 and 67 plus 72, the octave above
// 60. All are sent together so they sound as one held chord.
const std::vector<Midi> kChord = {
    {0x90, 60, 100, 0}, {0x90, 64, 100, 0}, {0x90, 67, 100, 0}, {0x90, 72, 100, 0}};

// A host callback that reports version 0 and answers 1 to every other opcode. It lets the test
// check that the entry point refuses such a host.
intptr_t NoHostVersion(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
  return opcode == vst2::audioMasterVersion ? 0 : 1;
}

// Both exported entry names are checked twice. First raw through dlsym, calling them with a host
// that reports version 0 and with no callback at all. Then through TestHost, where the first
// callback the plugin makes must be the version query.
TEST(VoxsynthEntry, BothEntriesExportedAndVersionChecked) {
  void* lib = dlopen(kPlugin, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = vst2::AEffect* (*)(vst2::audioMasterCallback);
  for (const char* name : {"VSTPluginMain", "main"}) {
    void* sym = dlsym(lib, name);
    ASSERT_NE(sym, nullptr) << name;
    Entry entry;
    // The symbol is copied bytewise into a function pointer instead of cast, avoiding a direct
    // conversion between object and function pointer types.
    std::memcpy(&entry, &sym, sizeof(entry));
    EXPECT_EQ(entry(&NoHostVersion), nullptr) << name << ": host answering 0 gets nothing";
    EXPECT_EQ(entry(nullptr), nullptr) << name << ": no host callback, no effect";
  }
  dlclose(lib);

  // Each entry name is loaded again through the test host. Its recorded callbacks show the plugin
  // asks for the host version before anything else.
  for (const char* name : {"VSTPluginMain", "main"}) {
    TestHost host;
    ASSERT_TRUE(host.Load(kPlugin, name)) << host.error();
    ASSERT_FALSE(host.calls().empty());
    EXPECT_EQ(host.calls()[0].opcode, vst2::audioMasterVersion);
  }
}

// Checks the static effect record a host reads right after loading: magic and ID codes, 13
// programs, 11 parameters, no inputs and two outputs. Flags must mark a replacing synth with
// program chunks, and no VU, clip or editor.
TEST(VoxsynthEntry, EffectRecordDescribesASynth) {
  TestHost host;
  ASSERT_TRUE(host.Load(kPlugin)) << host.error();
  const vst2::AEffect* e = host.effect();
  EXPECT_EQ(e->magic, vst2::FourCharCode('V', 's', 't', 'P'));
  EXPECT_EQ(e->uniqueID, vst2::FourCharCode('V', 'x', '7', 'q'));
  EXPECT_EQ(e->numPrograms, 13);
  EXPECT_EQ(e->numParams, 11);
  EXPECT_EQ(e->numInputs, 0);
  EXPECT_EQ(e->numOutputs, 2);
  EXPECT_TRUE(e->flags & vst2::effFlagsCanReplacing);
  EXPECT_TRUE(e->flags & vst2::effFlagsIsSynth);
  EXPECT_TRUE(e->flags & vst2::effFlagsProgramChunks);
  EXPECT_FALSE(e->flags & (vst2::effFlagsHasVu | vst2::effFlagsHasClip | vst2::effFlagsHasEditor));
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_NE(e->process, nullptr);
  // Category, VST version and vendor version are answered through dispatcher opcodes rather than
  // record fields.
  EXPECT_EQ(host.Dispatch(vst2::effGetPlugCategory), vst2::kPlugCategSynth);
  EXPECT_EQ(host.Dispatch(vst2::effGetVstVersion), 2);
  EXPECT_EQ(host.Dispatch(vst2::effGetVendorVersion), 1000);
  EXPECT_EQ(host.GetString(vst2::effGetEffectName), "RovUDuruz");
  EXPECT_EQ(host.GetString(vst2::effGetVendorString), "Tonescope");
  EXPECT_EQ(host.GetString(vst2::effGetProductString), "Rov Avad Irevo");
}

// Only Load and Start run before the scan, so the request for MIDI with value 1 must be made
// during loading or starting.
TEST(VoxsynthEntry, ResumeAsksForMidi) {
  auto host = LoadSynth();
  bool wantMidi = false;
  for (const auto& c : host->calls())
    if (c.opcode == vst2::audioMasterWantMidi && c.value == 1) wantMidi = true;
  EXPECT_TRUE(wantMidi);
}

// canDo answers 1 for supported features and -1 for the others listed. The strings go through a
// non-const char pointer, hence the const_cast. A null string must give 0 rather than being read.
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

// Pins 0 and 1 are each labelled and flagged active and stereo. The struct is zeroed first so the
// label compare always meets a terminator. A third output or any input must be refused with 0.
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

// Each string query starts from a buffer pre-filled with "junk", so a match proves the plugin
// wrote that field. Parameter 3's default "2" and the box coordinates are the displays of the
// default values.
TEST(VoxsynthParameters, NamesLabelsAndDefaults) {
  auto host = LoadSynth();
  const struct {
    const char* name;
    const char* label;
    const char* display;
  } expected[11] = {
      {"Rotor Freq", "Hz", "5"},   {"Stereowidth", "m", "0.15"},   {"R(rotor) / min(X,Y)", "", "0.6"},
      {"N of Speakerz", "", "2"},  {"Wall Refl Coeff", "", "0.5"}, {"Xbox left", "m", "-0.28"},
      {"Xbox right", "m", "0.32"}, {"Ybox fwd", "m", "0.35"},      {"Ybox bck", "m", "-0.3"},
      {"Rotor Slow", "Hz", "0.8"}, {"Rotor Fast", "Hz", "6.7"},
  };
  // An empty expected label, as for parameters 2, 3 and 4, shows the plugin must clear the buffer
  // rather than leave "junk".
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(host->GetString(vst2::effGetParamName, i, 0, "junk"), expected[i].name) << i;
    EXPECT_EQ(host->GetString(vst2::effGetParamLabel, i, 0, "junk"), expected[i].label) << i;
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, i, 0, "junk"), expected[i].display) << i;
  }
  // Out-of-range indices leave the host's buffer alone.
  for (int i : {-1, 11, 1000}) {
    EXPECT_EQ(host->GetString(vst2::effGetParamName, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetString(vst2::effGetParamLabel, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetString(vst2::effGetParamDisplay, i, 0, "keep"), "keep");
    EXPECT_EQ(host->GetParameter(i), 0.0f);
  }
}

// Parameter 0 maps 0..1 linearly to 0..8 Hz (0.5 shows "4"), and parameter 5 maps to -0.5..-0.2 m.
// Parameter 3 snaps: values below 0.5 give 2 speakers and read back as 0; 0.5 and up give 3 and
// read back as 1, not the value sent. Parameter 1 clamps 2.0 to 1 and -3 to 0.
TEST(VoxsynthParameters, HostValuesMapOntoRanges) {
  auto host = LoadSynth();
  const struct {
    int index;
    float x;
    const char* display;
    float back;  // getParameter afterwards
  } cases[] = {
      {0, 0.0f, "0", 0.0f},
      {0, 1.0f, "8", 1.0f},
      {0, 0.5f, "4", 0.5f},
      {5, 0.0f, "-0.5", 0.0f},
      {5, 1.0f, "-0.2", 1.0f},
      {8, 1.0f, "-0.2", 1.0f},
      {3, 0.0f, "2", 0.0f},
      {3, 0.49f, "2", 0.0f},
      {3, 0.5f, "3", 1.0f},
      {3, 0.99f, "3", 1.0f},
      {3, 1.0f, "3", 1.0f},
      // Out-of-range host values are clamped.
      {1, 2.0f, "1", 1.0f},
      {1, -3.0f, "0", 0.0f},
      {9, 0.25f, "2", 0.25f},
      {10, 1.0f, "8", 1.0f},
  };
  // Cases run in order on one instance, so each display shows the state left by that case's own
  // set.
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

// Indexed names must fill the buffer and answer 1. Indices 13 and -1 answer 0 and leave the buffer
// untouched. A fresh instance starts on program 0, and out-of-range selections keep program 4
// current.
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
  // Only the first 23 characters are kept, and the name applies to the current program, 4.
  host->Dispatch(vst2::effSetProgramName, 0, 0, longName);
  EXPECT_EQ(host->GetString(vst2::effGetProgramName), std::string(longName, 23));
  // Copying the current program into slot 12 answers 1 and carries the truncated name along. Slot
  // 13 does not exist and answers 0.
  EXPECT_EQ(host->Dispatch(vst2::effCopyProgram, 12), 1);
  EXPECT_EQ(host->GetString(vst2::effGetProgramNameIndexed, 12), std::string(longName, 23));
  EXPECT_EQ(host->Dispatch(vst2::effCopyProgram, 13), 0);
}

// Run at two host rates to show pitch follows the rate the host set. The first 4096 frames,
// including the onset, are dropped, leaving exactly one second. Key 69 must peak within 0.1 Hz of
// 440.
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

// The full bend, sent with the note or before it (hosts send the current
// bend ahead of the notes when playback starts mid-song).
TEST(VoxsynthSound, FullBendRaisesTwoSemitones) {
  // The bytes 0x7f, 0x7f form the 14-bit bend 16383, which is 8191 above centre 8192. The expected
  // pitch 440·2^(8191/4096/12) is about 493.88 Hz, a hair under two semitones. In the bend-first
  // case, the 512-frame render puts the bend in an earlier block than the note.
  for (bool bendFirst : {false, true}) {
    auto host = LoadSynth();
    host->SetParameter(kRotorFreq, 0.0f);
    if (bendFirst) {
      host->SendMidi({{0xE0, 0x7f, 0x7f, 0}});
      host->Render(512);
      host->SendMidi({{0x90, 69, 100, 0}});
    } else {
      host->SendMidi({{0x90, 69, 100, 0}, {0xE0, 0x7f, 0x7f, 1}});
    }
    std::vector<float> out = RenderLeft(*host, 44100 + 4096);
    out.erase(out.begin(), out.begin() + 4096);
    EXPECT_NEAR(PeakFrequency(out, 44100, 470, 520), 440.0 * std::pow(2.0, 8191.0 / 4096 / 12), 0.1)
        << "bend first: " << bendFirst;
  }
}

// A four-note chord has the same level at every host rate and keeps clear
// of full scale (the room's pre-filter keeps its response in Hz).
TEST(VoxsynthSound, ChordLevelIndependentOfRate) {
  // Each rate renders 200 ms of settling (8820 frames at 44100), then one second that is measured.
  // The peak is taken over the whole render, onset included. The 44100 level is the reference.
  // 22050 gets 3 dB of slack, the rest 1 dB, and every peak must stay under 0.5.
  auto chordRms = [](float rate, double* peak) {
    auto host = LoadSynth(rate);
    host->SendMidi(kChord);
    const int settle = static_cast<int>(rate / 5), n = static_cast<int>(rate);
    Stereo out = RenderStereo(*host, settle + n);
    *peak = std::max(MaxAbs(out.left), MaxAbs(out.right));
    return Rms(out, settle, n);
  };
  double peak44;
  const double ref = chordRms(44100, &peak44);
  EXPECT_LT(peak44, 0.5);
  const struct {
    float rate;
    double toleranceDb;
  } cases[] = {{22050, 3}, {32000, 1}, {48000, 1}, {96000, 1}, {192000, 1}};
  for (const auto& c : cases) {
    double peak;
    const double rms = chordRms(c.rate, &peak);
    EXPECT_NEAR(Db(rms / ref), 0.0, c.toleranceDb) << c.rate;
    EXPECT_LT(peak, 0.5) << c.rate;
  }
}

// A held chord through a change of each parameter (and of the program):
// the level in the 100 ms after the change stays within 1 dB of the 100 ms
// before, and the change adds no burst above 8 kHz compared with a run
// that had the new setting all along... or no change at all.
TEST(VoxsynthSound, ChangesKeepTheHeldChord) {
  // Index -1 marks a program change. Its x is truncated to an integer, so 7 selects program 7.
  const struct {
    const char* what;
    int index;  // -1: program change
    float x;
  } changes[] = {
      {"Rotor Freq", 0, 0.9f},    {"Stereowidth", 1, 0.9f},     {"rotor radius", 2, 0.1f},
      {"speaker count", 3, 1.0f}, {"reflections off", 4, 0.0f}, {"reflection", 4, 0.9f},
      {"Xbox left", 5, 0.9f},     {"Xbox right", 6, 0.9f},      {"Ybox fwd", 7, 0.0f},
      {"Ybox bck", 8, 0.0f},      {"Rotor Slow", 9, 0.9f},      {"Rotor Fast", 10, 0.1f},
      {"program", -1, 7},
  };
  auto apply = [](TestHost& host, int index, float x) {
    if (index < 0)
      host.Dispatch(vst2::effSetProgram, 0, static_cast<intptr_t>(x));
    else
      host.SetParameter(index, x);
  };
  // For each rate and change, three instances play the same chord: one changed mid-chord, one
  // never changed, and one with the new setting from the start. The last two give the reference
  // level and reference high-band energy.
  for (const int rate : {44100, 96000})
    for (const auto& c : changes) {
      SCOPED_TRACE(rate);
      // The half second is rounded up to whole 512-frame blocks, so the change falls on a block
      // boundary. At 44100: 22050 becomes 22528. At 96000: 48000 becomes 48128.
      const int kBefore = (rate / 2 + 511) / 512 * 512;  // about half a second
      const int k100ms = rate / 10;
      // 1024 frames at 44100 and 2229 at 96000, the same 23 ms at either rate.
      const int kBurst = 1024 * rate / 44100;  // the first 23 ms after the change
      auto changed = LoadSynth(static_cast<float>(rate));
      auto still = LoadSynth(static_cast<float>(rate));  // static run: no change
      auto after = LoadSynth(static_cast<float>(rate));  // static run: the new setting from the start
      apply(*after, c.index, c.x);
      for (TestHost* h : {changed.get(), still.get(), after.get()}) h->SendMidi(kChord);
      Stereo a = RenderStereo(*changed, kBefore);
      RenderStereo(*still, kBefore);
      RenderStereo(*after, kBefore);
      apply(*changed, c.index, c.x);
      const Stereo b = RenderStereo(*changed, k100ms);
      const Stereo s = RenderStereo(*still, k100ms);
      const Stereo n = RenderStereo(*after, k100ms);
      // Within 1 dB of the level before, or of the new setting's own level.
      const double level = Rms(b, 0, k100ms);
      const double before = Rms(a, kBefore - k100ms, k100ms), own = Rms(n, 0, k100ms);
      EXPECT_GT(Db(level / std::min(before, own)), -1.0) << c.what;
      EXPECT_LT(Db(level / std::max(before, own)), 1.0) << c.what;
      // The energy ratio is halved after Db to read as power dB. The burst above 8 kHz may be at
      // most 6 dB, about 3.98 times, above the louder of the two static runs.
      const double burst = HighBandEnergy(b, 0, kBurst, rate, 8000);
      const double quiet =
          std::max(HighBandEnergy(s, 0, kBurst, rate, 8000), HighBandEnergy(n, 0, kBurst, rate, 8000));
      EXPECT_LT(Db(burst / quiet) / 2, 6.0) << c.what;
    }
}

// Resending the current values (as hosts do with automation every block)
// changes nothing at all: the output is the same sample for sample.
TEST(VoxsynthSound, UnchangedParameterValuesAreNoChange) {
  // Setting 0.3 snaps parameter 3 to 2 speakers, the default, so both instances start in the same
  // state. Each block, every parameter is resent as read back, and 0.2 is sent, which snaps to the
  // same count. Twenty 256-frame blocks must match exactly.
  auto resent = LoadSynth();
  auto plain = LoadSynth();
  resent->SetParameter(3, 0.3f);  // snaps to 2 speakers: the default
  for (TestHost* h : {resent.get(), plain.get()}) h->SendMidi(kChord);
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 11; ++i) resent->SetParameter(i, resent->GetParameter(i));
    resent->SetParameter(3, 0.2f);
    resent->Render(256);
    plain->Render(256);
    ASSERT_EQ(resent->left(), plain->left()) << block;
    ASSERT_EQ(resent->right(), plain->right()) << block;
  }
}

// A released note fades out: what the note-off adds above 10 kHz in the
// 20 ms after it is at most twice the energy of 20 ms of the held note.
TEST(VoxsynthSound, NoteOffFadesWithoutAClick) {
  // Three keys are each held for 30 blocks (15360 frames), then released. 882 frames is 20 ms at
  // 44100, and above 10 kHz that covers bins 200 to 441. The next 4410 frames must fall below
  // 1e-3, so the note is gone within 120 ms of the note-off.
  for (int key : {48, 60, 72}) {
    auto host = LoadSynth();
    host->SendMidi({{0x90, static_cast<uint8_t>(key), 100, 0}});
    Stereo held = RenderStereo(*host, 30 * 512);
    host->SendMidi({{0x80, static_cast<uint8_t>(key), 0, 0}});
    const Stereo off = RenderStereo(*host, 882);
    const double heldEnergy = HighBandEnergy(held, held.left.size() - 882, 882, 44100, 10000);
    EXPECT_LE(HighBandEnergy(off, 0, 882, 44100, 10000), 2 * heldEnergy) << key;
    const Stereo later = RenderStereo(*host, 4410);
    EXPECT_LT(MaxAbs(later.left), 1e-3) << key;
  }
}

// Sustain pedal, all notes off (respecting the pedal), all sound off,
// reset controllers: through the host.
TEST(VoxsynthMidi, KeyboardControllers) {
  // Renders n frames and measures only their last 441 (10 ms), so it reports where the sound has
  // got to, not its decay on the way.
  auto level = [](TestHost& host, int n) {
    const Stereo out = RenderStereo(host, n);
    return Rms(out, n - 441, 441);
  };
  auto host = LoadSynth();
  // Pedal down, then the note on and its note-off in the same call. Half a second later the pedal
  // must still hold the note.
  host->SendMidi({{0xB0, 64, 127, 0}, {0x90, 60, 100, 0}, {0x80, 60, 0, 100}});
  const double sustained = level(*host, 22050);
  EXPECT_GT(sustained, 1e-3) << "the pedal holds the released note";
  // All notes off must leave the pedalled note within 20% of its level. Lifting the pedal must
  // then bring it below 1e-4 within 100 ms.
  host->SendMidi({{0xB0, 123, 0, 0}});
  EXPECT_NEAR(level(*host, 4410) / sustained, 1.0, 0.2) << "all notes off respects the pedal";
  host->SendMidi({{0xB0, 64, 0, 0}});
  EXPECT_LT(level(*host, 4410), 1e-4) << "pedal up releases";

  // Without the pedal, all notes off must silence a fresh two-note chord within 100 ms.
  host->SendMidi({{0x90, 64, 100, 0}, {0x90, 67, 100, 0}});
  EXPECT_GT(level(*host, 4410), 1e-3);
  host->SendMidi({{0xB0, 123, 0, 0}});
  EXPECT_LT(level(*host, 4410), 1e-4) << "all notes off";

  // With the pedal down, all sound off must silence the chord within 10 ms regardless.
  host->SendMidi({{0xB0, 64, 127, 0}, {0x90, 64, 100, 0}, {0x90, 67, 100, 0}});
  Stereo before = RenderStereo(*host, 4410);
  host->SendMidi({{0xB0, 120, 0, 0}});
  const Stereo fade = RenderStereo(*host, 882);
  EXPECT_LT(MaxAbs(std::vector<float>(fade.left.begin() + 441, fade.left.end())), 1e-4)
      << "all sound off silences within 10 ms, pedal or not";
  // Against the same chord cut off 10 ms before the end: 40 dB less above
  // 10 kHz.
  Stereo cut = before;
  for (size_t i = 4410 - 441; i < 4410; ++i) cut.left[i] = cut.right[i] = 0.0f;
  EXPECT_LT(HighBandEnergy(fade, 0, 882, 44100, 10000),
            1e-4 * HighBandEnergy(cut, 4410 - 882, 882, 44100, 10000))
      << "with a fade, not a cut";

  // Reset controllers: pedal up and bend centred.
  host->SetParameter(kRotorFreq, 0.0f);
  // The bend bytes 0, 0 are the bottom of the range, which would put key 69 near 392 Hz. That is
  // inside the 380..480 search, so an uncentred bend would be caught. The pedal goes down again
  // before the reset, so the reset must also lift it.
  host->SendMidi(
      {{0xB0, 64, 0, 0}, {0xE0, 0, 0, 0}, {0xB0, 64, 127, 0}, {0x90, 69, 100, 1}, {0xB0, 121, 0, 2}});
  std::vector<float> out = RenderLeft(*host, 44100 + 4096);
  out.erase(out.begin(), out.begin() + 4096);
  EXPECT_NEAR(PeakFrequency(out, 44100, 380, 480), 440.0, 0.1) << "bend centred";
  host->SendMidi({{0x80, 69, 0, 0}});
  EXPECT_LT(level(*host, 4410), 1e-4) << "the pedal is up after the reset";
}

TEST(VoxsynthParameters, EveryParameterCanBeAutomated) {
  auto host = LoadSynth();
  // Every parameter index 0..10 must be automatable, and indices outside that range answer 0.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(host->Dispatch(vst2::effCanBeAutomated, i), 1) << i;
  for (int i : {-1, 11, 400}) EXPECT_EQ(host->Dispatch(vst2::effCanBeAutomated, i), 0) << i;
}

// Sixteen adjacent keys (36..51) at full velocity, with reflections off, on each of the first
// three programs. Every sample must be finite and within ±1. The output must still exceed 0.05, so
// passing by silence is ruled out.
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

// Index 1 asks for the current program's chunk, 0 for the whole bank. The plugin answers with a
// size and sets data to its own buffer. The bytes are copied at once, and a size of 0 or less, or
// a null pointer, gives an empty vector.
std::vector<uint8_t> GetChunk(TestHost& host, bool preset) {
  void* data = nullptr;
  const intptr_t size = host.Dispatch(vst2::effGetChunk, preset ? 1 : 0, 0, &data);
  if (size <= 0 || !data) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

intptr_t SetChunk(TestHost& host, std::vector<uint8_t> chunk, bool preset) {
  // The chunk is taken by value, so the pointer handed over is to this call's own copy. The size
  // goes in the value argument.
  return host.Dispatch(vst2::effSetChunk, preset ? 1 : 0, static_cast<intptr_t>(chunk.size()), chunk.data());
}

// What a host can read back: program, program names, parameter displays.
std::string Describe(TestHost& host) {
  // Concatenates the current program, all 13 names and all 11 displays with separators. Equal
  // strings mean equal state as far as these queries show. Program amplitudes are not covered, so
  // byte comparison of chunks is needed for them.
  std::string d = std::to_string(host.Dispatch(vst2::effGetProgram)) + "|";
  for (int p = 0; p < 13; ++p) d += host.GetString(vst2::effGetProgramNameIndexed, p) + "|";
  for (int i = 0; i < 11; ++i) d += host.GetString(vst2::effGetParamDisplay, i) + "|";
  return d;
}

// A session whose programs and parameters differ from the defaults.
std::unique_ptr<TestHost> EditedSynth() {
  // Program 5 is renamed and copied into slot 11, which then becomes current. All 11 parameters
  // move off their defaults. The state differs from a fresh instance in program, names, amplitudes
  // and parameters.
  auto host = LoadSynth();
  host->Dispatch(vst2::effSetProgram, 0, 5);
  char name[] = "My Drawbars";
  host->Dispatch(vst2::effSetProgramName, 0, 0, name);
  host->Dispatch(vst2::effCopyProgram, 11);  // program 11 now sounds like 5
  host->Dispatch(vst2::effSetProgram, 0, 11);
  const float values[11] = {0.2f, 0.7f, 0.3f, 1.0f, 0.1f, 0.6f, 0.4f, 0.9f, 0.2f, 0.05f, 0.95f};
  for (int i = 0; i < 11; ++i) host->SetParameter(i, values[i]);
  return host;
}

// The fresh instance must first differ from the source, so the equality after restoring shows the
// chunk did the work. Re-exporting must give the same bytes, and the restored instance must still
// produce sound.
TEST(VoxsynthState, BankChunkRestoresTheSession) {
  auto source = EditedSynth();
  const std::vector<uint8_t> bank = GetChunk(*source, false);
  ASSERT_FALSE(bank.empty());
  auto restored = LoadSynth();
  ASSERT_NE(Describe(*restored), Describe(*source));
  EXPECT_EQ(SetChunk(*restored, bank, false), 1);
  EXPECT_EQ(Describe(*restored), Describe(*source));
  EXPECT_EQ(GetChunk(*restored, false), bank) << "amplitudes of all programs too";
  // The restored instance plays.
  restored->SendMidi(kChord);
  const Stereo out = RenderStereo(*restored, 8192);
  EXPECT_GT(Rms(out, 4096, 4096), 0.01);
}

// The target selects program 2 first, so the preset must land in the host's chosen slot while
// program 1 keeps its name. Parameters must match exactly. A re-exported preset must equal the
// original from byte 16 on, skipping the first four words, which the next test treats as header
// fields.
TEST(VoxsynthState, PresetChunkFillsTheCurrentProgram) {
  auto source = EditedSynth();
  const std::vector<uint8_t> preset = GetChunk(*source, true);
  ASSERT_FALSE(preset.empty());
  EXPECT_LT(preset.size(), GetChunk(*source, false).size());
  auto restored = LoadSynth();
  restored->Dispatch(vst2::effSetProgram, 0, 2);
  EXPECT_EQ(SetChunk(*restored, preset, true), 1);
  EXPECT_EQ(restored->Dispatch(vst2::effGetProgram), 2) << "the host chose the program slot";
  EXPECT_EQ(restored->GetString(vst2::effGetProgramName), "My Drawbars");
  EXPECT_EQ(restored->GetString(vst2::effGetProgramNameIndexed, 1), "Organ Hrmx 1");
  for (int i = 0; i < 11; ++i) EXPECT_EQ(restored->GetParameter(i), source->GetParameter(i)) << i;
  std::vector<uint8_t> again = GetChunk(*restored, true);
  ASSERT_EQ(again.size(), preset.size());
  EXPECT_TRUE(std::equal(again.begin() + 16, again.end(), preset.begin() + 16));
}

// Truncated, foreign or damaged chunks change nothing and answer 0.
TEST(VoxsynthState, BadChunksChangeNothing) {
  // Each bad chunk is tried on a fresh instance with parameter 1 moved off its default. The call
  // must answer 0, and both the readable state and the bank bytes must stay as they were.
  auto source = EditedSynth();
  const std::vector<uint8_t> bank = GetChunk(*source, false);
  const std::vector<uint8_t> preset = GetChunk(*source, true);
  ASSERT_GT(bank.size(), 16u);
  // Overwrites one 32-bit word in host byte order at a given offset. Offsets 4, 8 and 12 are
  // patched as version, parameter count and program. Offset 16 is the first amplitude, and the
  // last four bytes are a parameter.
  auto patched = [](std::vector<uint8_t> c, size_t at, uint32_t word) {
    std::memcpy(c.data() + at, &word, sizeof(word));
    return c;
  };
  std::vector<uint8_t> floats(11 * sizeof(float));  // a bare parameter list
  for (int i = 0; i < 11; ++i) {
    const float half = 0.5f;
    std::memcpy(floats.data() + i * sizeof(float), &half, sizeof(half));
  }
  std::vector<uint8_t> noise(bank.size());
  // The noise is a repeating byte ramp, i·131 + 7 truncated to 8 bits, as long as a real bank, so
  // only the content is wrong.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  // The IEEE single-precision quiet NaN bit pattern, written into float fields by the patches
  // below.
  const uint32_t nan = 0x7fc00000;
  const struct {
    const char* what;
    std::vector<uint8_t> chunk;
    bool preset;
  } cases[] = {
      {"empty", {}, false},
      {"header only", std::vector<uint8_t>(bank.begin(), bank.begin() + 16), false},
      {"one byte short", std::vector<uint8_t>(bank.begin(), bank.end() - 1), false},
      {"preset one byte short", std::vector<uint8_t>(preset.begin(), preset.end() - 1), true},
      {"parameter list", floats, false},
      {"noise", noise, false},
      {"bank offered as preset", bank, true},
      {"preset offered as bank", preset, false},
      {"later version", patched(bank, 4, 2), false},
      {"other parameter count", patched(bank, 8, 9), false},
      {"program out of range", patched(bank, 12, 13), false},
      {"NaN parameter", patched(bank, bank.size() - 4, nan), false},
      {"NaN amplitude", patched(bank, 16, nan), false},
  };
  // Each case is applied in the given mode: bank when preset is false, current program when true.
  for (const auto& c : cases) {
    auto host = LoadSynth();
    host->SetParameter(1, 0.9f);
    const std::string before = Describe(*host);
    const std::vector<uint8_t> chunkBefore = GetChunk(*host, false);
    EXPECT_EQ(SetChunk(*host, c.chunk, c.preset), 0) << c.what;
    EXPECT_EQ(Describe(*host), before) << c.what;
    EXPECT_EQ(GetChunk(*host, false), chunkBefore) << c.what;
  }
}

// Rate 0 and block size 0 imitate a plugin scan. MIDI with a negative offset, a huge offset and a
// first byte with its top bit clear must all be survived. The host must not have recorded an
// error.
TEST(VoxsynthHostAbuse, OddCallsDoNotCrash) {
  // Scan-style open: rate and block size 0, then rendering anyway.
  auto host = LoadSynth(0.0f, 0);
  host->Render(0);
  host->SendMidi({{0x90, 60, 100, -5}, {0x90, 61, 100, 1 << 30}, {0x45, 1, 2, 3}});
  host->Render(64);
  EXPECT_TRUE(host->error().empty()) << host->error();
  // A very large block, more events than the queue holds, sysex records.
  std::vector<Midi> many;
  // 600 note-ons with offsets 0..599 across all 128 keys, with the batch still accepted with 1.
  for (int i = 0; i < 600; ++i) many.push_back({0x90, static_cast<uint8_t>(i & 127), 90, i});
  EXPECT_EQ(host->SendMidi(many), 1);
  // A zero-filled event with only its type set to sysex. The 20000-frame render that follows is
  // far above any block size set so far.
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

// MXCSR holds the SSE rounding, flush-to-zero and denormals-are-zero modes, plus the sticky
// exception flags. The whole register is compared, so parameter and program calls must not alter
// it, and a render may change it only if it puts it back before returning.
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

// A second thread changes parameters, programs and the sample rate while the main thread renders.
// It captures host by reference, so it must be stopped and joined before host is destroyed.
TEST(VoxsynthRealTime, ParameterChangesWhileRendering) {
  auto host = LoadSynth();
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    int i = 0;
    while (!stop.load()) {
      // Parameters are visited in turn with values ((i·37) mod 101)/100, which cover 0..1. Every
      // 7th pass changes program. Every 11th pass switches rate, 48000 on odd i and 44100 on even.
      host->SetParameter(i % 11, static_cast<float>((i * 37) % 101) / 100.0f);
      if (i % 7 == 0) host->Dispatch(vst2::effSetProgram, 0, i % 13);
      if (i % 11 == 0) host->Dispatch(vst2::effSetSampleRate, 0, 0, nullptr, i % 2 ? 48000.0f : 44100.0f);
      ++i;
    }
  });
  // Each block starts key 40 + block mod 40 and ends the key started 20 blocks earlier, since
  // (block + 20) mod 40 equals (block - 20) mod 40. The 300 blocks of 256 frames must stay finite
  // and within ±1.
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
