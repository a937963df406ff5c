// The voxsynth engine on its own: voice allocation and tables, the room's
// gains and kernel, the event queue and render loop, and the fast kernels
// against plain reference versions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "plugins/voxsynth/synth_engine.h"

namespace vox {
namespace {

constexpr float kDefaults[kNumRoomParams] = {5,     0.15f, 0.6f,  2,    0.5f, -0.28f,
                                             0.32f, 0.35f, -0.3f, 0.8f, 6.7f};

struct Organ {
  std::unique_ptr<OrganTables> tables = std::make_unique<OrganTables>();
  std::unique_ptr<OrganSettings> settings = std::make_unique<OrganSettings>();
  std::unique_ptr<OrganVoices> voices = std::make_unique<OrganVoices>();
  explicit Organ(double rate = 44100.0, int program = 0) {
    HarmonicProgram programs[kNumPrograms];
    FillPresetPrograms(programs);
    BuildOrganTables(tables.get());
    ComputeOrganSettings(*tables, programs[program].amp, rate, settings.get());
    InitVoices(voices.get(), tables.get(), settings.get());
  }
  void Render(uint32_t n) {
    std::vector<double> out(n);
    RenderVoices(voices.get(), out.data(), n);
  }
  int VoiceOf(int key) const {
    for (int v = 0; v < kNumVoices; ++v)
      if (voices->remaining[v] != 0 && voices->note[v] == key) return v;
    return -1;
  }
};

TEST(OrganTables, VelocityBendAndBandLimit) {
  Organ organ;
  const OrganTables& t = *organ.tables;
  EXPECT_DOUBLE_EQ(t.noteFreq[69], 440.0);
  EXPECT_DOUBLE_EQ(t.velocityGain[0], 0.0);
  EXPECT_NEAR(t.velocityGain[1], 1.0 / 20, 1e-12);
  EXPECT_NEAR(t.velocityGain[127], 1.0, 1e-12);
  EXPECT_NEAR(t.bendRatio[16383], std::pow(2.0, 8191.0 / 4096 / 12), 1e-12);
  EXPECT_NEAR(t.bendRatio[0], std::pow(2.0, -2.0 / 12), 1e-12);
  EXPECT_DOUBLE_EQ(t.bendRatio[8192], 1.0);

  // Note 127 (12544 Hz) keeps only its fundamental; note 69 keeps all 16.
  StartNote(organ.voices.get(), 127, 127);
  StartNote(organ.voices.get(), 69, 127);
  const int hi = organ.VoiceOf(127), a4 = organ.VoiceOf(69);
  ASSERT_GE(hi, 0);
  ASSERT_GE(a4, 0);
  EXPECT_NEAR(organ.voices->amp[0][hi], 0.07, 1e-7);
  for (int h = 1; h < kNumHarmonics; ++h) EXPECT_EQ(organ.voices->amp[h][hi], 0.0) << h;
  for (int h = 0; h < kNumHarmonics; ++h) EXPECT_NEAR(organ.voices->amp[h][a4], 0.07, 1e-7) << h;
}

TEST(OrganTables, PresetsFromFormulas) {
  HarmonicProgram p[kNumPrograms];
  FillPresetPrograms(p);
  EXPECT_FLOAT_EQ(p[5].amp[2], 0.7f / 3);
  EXPECT_FLOAT_EQ(p[5].amp[15], 0.04375f);
  EXPECT_FLOAT_EQ(p[6].amp[15], 0.0625f);
  EXPECT_FLOAT_EQ(p[12].amp[0], 0.25f / 9);
  EXPECT_FLOAT_EQ(p[12].amp[1], 0.25f / 3);
  EXPECT_FLOAT_EQ(p[12].amp[15], 0.25f);
  EXPECT_FLOAT_EQ(p[3].amp[7], 0.2f);
  EXPECT_FLOAT_EQ(p[3].amp[8], 0.0f);
  EXPECT_STREQ(p[12].name, "x4UP,x2up");
}

TEST(OrganVoices, VelocityWeakensUpperHarmonics) {
  Organ organ;
  StartNote(organ.voices.get(), 60, 1);
  const int v = organ.VoiceOf(60);
  const double k = 126 * 0.8 / 128;
  EXPECT_NEAR(organ.voices->amp[0][v], 0.07, 1e-7);  // fundamental untouched
  EXPECT_NEAR(organ.voices->amp[15][v], 0.07 * (1 - k * 15 / 16), 1e-7);
  EXPECT_NEAR(organ.voices->target[v], 0.2 / 20, 1e-12);
}

TEST(OrganVoices, SeventeenthNoteStealsTheEarliest) {
  Organ organ;
  OrganVoices* ov = organ.voices.get();
  for (int k = 0; k < 16; ++k) StartNote(ov, 40 + k, 100);
  organ.Render(10);
  ReleaseNote(ov, 45);  // a releasing voice is not preferred over the oldest
  StartNote(ov, 80, 100);
  EXPECT_EQ(organ.VoiceOf(40), -1);
  EXPECT_EQ(ov->note[0], 80);
  StartNote(ov, 81, 100);
  EXPECT_EQ(organ.VoiceOf(41), -1);
  EXPECT_EQ(ov->note[1], 81);
}

TEST(OrganVoices, SameKeyTwiceAndRepeatedRelease) {
  Organ organ;
  OrganVoices* ov = organ.voices.get();
  StartNote(ov, 60, 100);
  StartNote(ov, 60, 100);
  EXPECT_EQ(ov->note[0], 60);
  EXPECT_EQ(ov->note[1], 60);
  const uint32_t release = organ.settings->releaseSamples;
  ReleaseNote(ov, 60);
  EXPECT_EQ(ov->remaining[0], release);
  EXPECT_EQ(ov->remaining[1], kHeldSamples);
  organ.Render(100);
  ReleaseNote(ov, 60);  // restarts voice 0's countdown, voice 1 keeps sounding
  EXPECT_EQ(ov->remaining[0], release);
  EXPECT_EQ(ov->remaining[1], kHeldSamples - 100);
  ReleaseNote(ov, 61);  // nothing sounds on 61: no change
  EXPECT_EQ(ov->remaining[1], kHeldSamples - 100);
}

// A released voice is freed only once its level has faded below 1e-4 of
// the held level (1400 samples at 44100 Hz, the same time at every rate).
TEST(OrganVoices, ReleaseFadesOutBeforeTheVoiceIsFreed) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    Organ organ(rate);
    const uint32_t release = static_cast<uint32_t>(std::lround(1400 * rate / 44100));
    OrganVoices* ov = organ.voices.get();
    StartNote(ov, 60, 100);
    organ.Render(static_cast<uint32_t>(rate / 10));
    const double held = ov->stage3[0];
    ReleaseNote(ov, 60);
    organ.Render(release - 1);
    EXPECT_EQ(ov->note[0], 60) << rate;
    EXPECT_LT(ov->stage3[0], 1e-4 * held) << rate;
    organ.Render(1);
    EXPECT_EQ(ov->note[0], -1) << rate;
    EXPECT_EQ(ov->remaining[0], 0u);
    EXPECT_EQ(ov->increment[0], 0u);
  }
}

TEST(OrganVoices, BendRetunesSoundingVoicesAndIsKeptInSilence) {
  Organ organ;
  OrganVoices* ov = organ.voices.get();
  // Hosts send the current bend before the notes: kept for the next note.
  ApplyBend(ov, 0);
  StartNote(ov, 69, 100);
  EXPECT_NEAR(static_cast<double>(ov->increment[0]) / (440.0 * (1 << 30) / 44100), std::pow(2.0, -2.0 / 12),
              1e-6);
  ApplyBend(ov, kBendCentre);
  const uint32_t centre = ov->increment[0];
  EXPECT_EQ(centre, static_cast<uint32_t>(440.0 * (1 << 30) / 44100 + 0.5));
  ApplyBend(ov, 16383);
  EXPECT_NEAR(static_cast<double>(ov->increment[0]) / centre, std::pow(2.0, 8191.0 / 49152), 1e-6);
  ApplyBend(ov, 0);
  EXPECT_NEAR(static_cast<double>(ov->increment[0]) / centre, std::pow(2.0, -2.0 / 12), 1e-6);
  // A note started later uses the stored bend.
  StartNote(ov, 69, 100);
  EXPECT_EQ(ov->increment[1], ov->increment[0]);
}

TEST(OrganVoices, FastRenderMatchesPlainReference) {
  for (double rate : {44100.0, 48000.0}) {
    for (int program : {0, 2, 5}) {
      Organ fast(rate, program);
      auto plain = std::make_unique<OrganVoices>();
      std::mt19937 rng(program * 7 + 1);
      std::vector<double> out(257), reference(257);
      double worst = 0;
      for (int step = 0; step < 120; ++step) {
        OrganVoices* ov = fast.voices.get();
        const int what = static_cast<int>(rng() % 10);
        const int key = 24 + static_cast<int>(rng() % 100);
        if (what < 5) StartNote(ov, key, 1 + static_cast<int>(rng() % 127));
        else if (what < 8) ReleaseNote(ov, ov->note[rng() % kNumVoices] & 127);
        else if (what < 9)
          ApplyBend(ov, static_cast<int>(rng() % 16384));
        else
          FadeAllVoices(ov, rng() % 2 == 0);
        std::memcpy(static_cast<void*>(plain.get()), ov, sizeof(OrganVoices));
        const uint32_t n = 1 + rng() % 256;
        RenderVoices(ov, out.data(), n);
        RenderVoicesPlain(plain.get(), reference.data(), n);
        for (uint32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(out[i] - reference[i]));
        for (int v = 0; v < kNumVoices; ++v) {
          ASSERT_EQ(plain->phase[v], ov->phase[v]);
          ASSERT_EQ(plain->remaining[v], ov->remaining[v]);
          ASSERT_EQ(plain->note[v], ov->note[v]);
          ASSERT_NEAR(plain->stage3[v], ov->stage3[v], 1e-12);
        }
      }
      EXPECT_LT(worst, 1e-6) << rate << " program " << program;
    }
  }
}

// --- Rotor and room ---------------------------------------------------------

struct PlainRoom {
  std::vector<double> kernel;  // flat: row t, phase i at t * 4096 + i, two trailing zeros
  RotorSettings s;
  uint32_t ringSize;
  std::vector<double> ring[2];
  double y[2][2] = {};
  double angle = 0;
  uint32_t n = 0;
};

// RenderRotor written straight from its definition with a ring of `ringSize`
// slots: slot (n - 1) is cleared by every path before its taps are added.
void InitPlainRoom(PlainRoom* r, const RotorSettings& s, uint32_t ringSize) {
  r->s = s;
  r->ringSize = ringSize;
  r->ring[0].assign(ringSize, 0.0);
  r->ring[1].assign(ringSize, 0.0);
  r->kernel.assign(9 * 4096 + 2, 0.0);
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 4096; ++i) r->kernel[j * 4096 + i] = KernelWindow(2 * M_PI * (j + i / 4096.0) / 9);
}

void RenderPlainRoom(PlainRoom* r, double in, double* l, double* rr) {
  const RotorSettings& s = r->s;
  double x = in * s.preGain;
  for (int k = 0; k < 2; ++k) {
    const double yk = x - s.a1[k] * r->y[k][0] - s.a2[k] * r->y[k][1];
    r->y[k][1] = r->y[k][0];
    r->y[k][0] = yk;
    x = yk;
  }
  r->angle += s.angleStep;
  if (r->angle > 2 * M_PI) r->angle -= 2 * M_PI;
  double out[2];
  for (int m = 0; m < 2; ++m) {
    for (int g = 0; g < s.speakers; ++g) {
      const double off = 2 * M_PI * g / s.speakers;
      const double sx = s.radius * std::cos(r->angle + off), sy = s.radius * std::sin(r->angle + off);
      const double mx = s.micX[m], my = s.micY[m];
      const double len[4] = {
          std::sqrt((sx - mx) * (sx - mx) + (sy - my) * (sy - my)),
          std::sqrt((2 * s.boxRight - mx - sx) * (2 * s.boxRight - mx - sx) + (sy - my) * (sy - my)),
          std::sqrt((2 * s.boxLeft - mx - sx) * (2 * s.boxLeft - mx - sx) + (sy - my) * (sy - my)),
          std::sqrt((2 * s.boxFront - my - sy) * (2 * s.boxFront - my - sy) + (sx - mx) * (sx - mx))};
      for (int p = 0; p < (s.reflections ? 4 : 1); ++p) {
        const double d = len[p] * s.sampleRate / 340.0;
        const int whole = static_cast<int>(d);
        const double f = d - whole;
        const double pp = (1 - f) * 4096;
        const int i = static_cast<int>(pp);
        const double q = pp - i;
        r->ring[m][(r->n - 1) % r->ringSize] = 0;
        for (int t = 0; t < 9; ++t) {
          const double k0 = r->kernel[t * 4096 + i], k1 = r->kernel[t * 4096 + i + 1];
          r->ring[m][(r->n + whole + t) % r->ringSize] += (k0 + (k1 - k0) * q) * x * s.pathGain[p];
        }
      }
    }
    out[m] = std::clamp(r->ring[m][r->n % r->ringSize], -1.0, 1.0);
  }
  *l = out[0];
  *rr = out[1];
  ++r->n;
}

struct Room {
  std::unique_ptr<DelayKernel> kernel = std::make_unique<DelayKernel>();
  std::unique_ptr<RotorSettings> settings = std::make_unique<RotorSettings>();
  std::unique_ptr<RotorRoom> room = std::make_unique<RotorRoom>();
  Room(float (&params)[kNumRoomParams], double rate) {
    BuildDelayKernel(kernel.get());
    ComputeRotorSettings(params, rate, settings.get());
    InitRotor(room.get(), kernel.get(), settings.get());
    ResetRotor(room.get());
  }
};

TEST(RotorRoom, GainsAtDefaultsAndWithoutReflections) {
  float p[kNumRoomParams];
  std::memcpy(p, kDefaults, sizeof(p));
  Room room(p, 44100);
  const RotorSettings& s = *room.settings;
  EXPECT_EQ(s.speakers, 2);
  EXPECT_TRUE(s.reflections);
  EXPECT_NEAR(s.pathGain[0], 0.2, 1e-7);
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(s.pathGain[k], -0.1, 1e-7);
  EXPECT_NEAR(s.radius, 0.168, 1e-7);
  EXPECT_NEAR(s.micX[0], -0.28 * 0.15, 1e-7);
  EXPECT_NEAR(s.micX[1], 0.95 * 0.28 * 0.15, 1e-7);
  EXPECT_NEAR(s.a1[0], -0.232831, 1e-6);
  EXPECT_NEAR(s.a1[1], 0.527613, 1e-6);

  for (float refl : {0.01f, 0.0f}) {
    p[kWallReflection] = refl;
    p[kSpeakerCount] = 2.6f;  // snapped to 3 and written back
    Room dry(p, 44100);
    EXPECT_FALSE(dry.settings->reflections);
    EXPECT_EQ(p[kSpeakerCount], 3.0f);
    EXPECT_NEAR(dry.settings->pathGain[0], 1.0 / ((1 + 3 * refl) * 3), 1e-7);
  }
}

// The pre-filter's peaks become bandwidths in Hz, and a peak at or above
// 0.45 * rate is left out; at 44100 Hz the coefficients are exactly those
// of the fixed pole radii 0.8 and 0.95 and the level is untouched.
TEST(RotorRoom, PreFilterFollowsTheRate) {
  float p[kNumRoomParams];
  std::memcpy(p, kDefaults, sizeof(p));
  Room ref(p, 44100);
  const RotorSettings& r = *ref.settings;
  EXPECT_EQ(r.a1[0], -2.0 * 0.8 * std::cos(2 * M_PI * 10000.0 / 44100));
  EXPECT_EQ(r.a2[0], 0.8 * 0.8);
  EXPECT_EQ(r.a1[1], -2.0 * 0.95 * std::cos(2 * M_PI * 13000.0 / 44100));
  EXPECT_EQ(r.a2[1], 0.95 * 0.95);
  EXPECT_EQ(r.preGain, 1.0);
  const struct {
    double rate;
    int sections;  // in use
  } cases[] = {{8000, 0}, {22050, 0}, {28000, 1}, {32000, 2}, {48000, 2}, {96000, 2}, {192000, 2}};
  for (const auto& c : cases) {
    Room room(p, c.rate);
    const RotorSettings& s = *room.settings;
    EXPECT_EQ((s.a2[0] != 0) + (s.a2[1] != 0), c.sections) << c.rate;
    if (c.sections == 2) {
      // r^(rate / 44100) keeps the bandwidth.
      EXPECT_NEAR(std::pow(s.a2[0], c.rate / 44100 / 2), 0.8, 1e-12) << c.rate;
      EXPECT_NEAR(std::pow(s.a2[1], c.rate / 44100 / 2), 0.95, 1e-12) << c.rate;
    }
    EXPECT_TRUE(std::isfinite(s.preGain) && s.preGain > 0) << c.rate;
  }
  // A record reused at another rate gets that rate's filter, not the old one.
  auto reused = std::make_unique<RotorSettings>();
  ComputeRotorSettings(p, 96000, reused.get());
  ComputeRotorSettings(p, 48000, reused.get());
  Room fresh(p, 48000);
  EXPECT_EQ(reused->preGain, fresh.settings->preGain);
  EXPECT_EQ(reused->a1[1], fresh.settings->a1[1]);
  p[kRotorRatio] = 0.2f;
  ComputeRotorSettings(p, 48000, reused.get());
  EXPECT_EQ(reused->preGain, fresh.settings->preGain);
  EXPECT_NEAR(reused->radius, 0.2 * 0.28, 1e-7);
}

TEST(RotorRoom, KernelSumsAndEdgeOfTable) {
  auto k = std::make_unique<DelayKernel>();
  BuildDelayKernel(k.get());
  for (double f : {0.0, 1e-12, 0.25, 0.5, 0.999999}) {
    double c[kKernelTaps];
    KernelFor(*k, f, c);
    double sum = 0;
    for (double v : c) sum += v;
    EXPECT_NEAR(sum, 9 * 0.3398058253, 1e-6) << f;
  }
  double c[kKernelTaps];
  KernelFor(*k, 0.0, c);  // first entry of the next row; the last is the trailing 0
  for (int t = 0; t < 8; ++t) EXPECT_NEAR(c[t], KernelWindow(2 * M_PI * (t + 1) / 9), 1e-12) << t;
  EXPECT_EQ(c[8], 0.0);
}

TEST(RotorRoom, MatchesPlainReferenceAndLongPathsNoLongerWrap) {
  const float bigRoom[kNumRoomParams] = {3, 1, 0.95f, 3, 1, -0.5f, 0.5f, 0.5f, -0.5f};
  const float smallRoom[kNumRoomParams] = {8, 0.5f, 0.3f, 3, 0.2f, -0.25f, 0.25f, 0.3f, -0.2f};
  const struct {
    const char* what;
    const float* params;
    double rate;
    uint32_t referenceRing;
  } cases[] = {
      {"defaults", kDefaults, 44100, 256},
      {"small room", smallRoom, 44100, 256},
      // Paths up to about 285 samples: the 256-slot ring would wrap them.
      {"big room", bigRoom, 44100, 4096},
      {"big room at 192 kHz", bigRoom, 192000, 4096},
  };
  for (const auto& c : cases) {
    float p[kNumRoomParams];
    std::memcpy(p, c.params, sizeof(p));
    Room room(p, c.rate);
    PlainRoom plain;
    InitPlainRoom(&plain, *room.settings, c.referenceRing);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(-0.3, 0.3);
    const uint32_t n = 6000;
    std::vector<double> in(n);
    for (double& v : in) v = dist(rng);
    std::vector<float> l(n), r(n);
    RenderRotor(room.room.get(), in.data(), l.data(), r.data(), n);
    double worst = 0, energy = 0;
    for (uint32_t i = 0; i < n; ++i) {
      double pl, pr;
      RenderPlainRoom(&plain, in[i], &pl, &pr);
      worst = std::max({worst, std::fabs(pl - l[i]), std::fabs(pr - r[i])});
      energy += pl * pl;
    }
    EXPECT_GT(energy, 1.0) << c.what;
    EXPECT_LT(worst, 1e-6) << c.what;
  }
}

// --- Engine: event queue and render loop ------------------------------------

struct Engine {
  SynthEngine* e;
  std::vector<float> l, r;
  explicit Engine(double rate = 44100) : e(CreateSynthEngine()) {
    float p[kNumRoomParams];
    std::memcpy(p, kDefaults, sizeof(p));
    HarmonicProgram programs[kNumPrograms];
    FillPresetPrograms(programs);
    PublishSettings(e, p, programs[0].amp, rate);
  }
  ~Engine() { DestroySynthEngine(e); }
  void Queue(uint8_t s, uint8_t d1, uint8_t d2, int32_t delta) {
    QueueMidiEvent(&e->queue, MidiEvent{{s, d1, d2, 0}, delta});
  }
  void Render(uint32_t n) {
    l.assign(n, 0.0f);
    r.assign(n, 0.0f);
    RenderBlock(e, l.data(), r.data(), n);
  }
  int VoiceOf(int key) const {
    for (int v = 0; v < kNumVoices; ++v)
      if (e->organ.remaining[v] != 0 && e->organ.note[v] == key) return v;
    return -1;
  }
};

TEST(EventQueue, EventsApplyAtTheirOffsets) {
  const uint32_t n = 64;
  // Samples the voice has rendered by the end of the block, from its phase
  // (a fresh voice starts at 2^28 - 1); -1 = no voice started.
  const struct {
    int32_t delta;
    int rendered;
  } cases[] = {{0, n - 1}, {1, n - 1}, {10, n - 10}, {n - 1, 1}, {n, 0}, {n + 1, -1},
               {-7, n - 1}, {1 << 30, -1}};
  for (const auto& c : cases) {
    Engine eng;
    eng.Render(16);  // take over the settings
    eng.Queue(0x90, 69, 100, c.delta);
    eng.Render(n);
    const int v = eng.VoiceOf(69);
    if (c.rendered < 0) {
      EXPECT_EQ(v, -1) << c.delta;
      eng.Render(n);  // never carried into the next block
      EXPECT_EQ(eng.VoiceOf(69), -1) << c.delta;
      continue;
    }
    ASSERT_GE(v, 0) << c.delta;
    const uint32_t expect = ((1u << 28) - 1 + c.rendered * eng.e->organ.increment[v]) & kPhaseMask;
    EXPECT_EQ(eng.e->organ.phase[v], expect) << c.delta;
  }
}

TEST(EventQueue, QueueOrderAndCapacity) {
  Engine eng;
  eng.Render(16);
  // Strict queue order: the note-off at offset 2 waits behind offset 40.
  eng.Queue(0x90, 60, 100, 0);
  eng.Queue(0x90, 62, 100, 40);
  eng.Queue(0x80, 60, 0, 2);
  eng.Render(64);
  const int v = eng.VoiceOf(60);
  ASSERT_GE(v, 0);
  EXPECT_EQ(eng.e->organ.remaining[v], eng.e->organ.settings->releaseSamples - (64 - 40));

  // Two fills before one block share 256 places; the 257th is dropped.
  for (int i = 0; i < 200; ++i) eng.Queue(0xB0, 64, 127, 0);
  for (int i = 0; i < 56; ++i) eng.Queue(0xD0, 10, 0, 0);
  EXPECT_FALSE(QueueMidiEvent(&eng.e->queue, MidiEvent{{0x90, 70, 100, 0}, 0}));
  eng.Render(64);
  EXPECT_EQ(eng.VoiceOf(70), -1);

  // A block without events still flips the halves.
  const int half = eng.e->queue.half;
  eng.Render(8);
  EXPECT_NE(eng.e->queue.half, half);
}

TEST(EventQueue, MidiMessages) {
  Engine eng;
  eng.Render(16);
  const struct {
    uint8_t s, d1, d2;
    int voiceOf60;     // expected VoiceOf(60) after: >= 0 sounding, -1 silent
    uint32_t remaining;  // of voice 0 when sounding, 0 = do not check
  } steps[] = {
      {0x93, 60, 90, 0, kHeldSamples - 7},  // note on, any channel
      {0xB0, 7, 20, 0, 0},                  // controllers it does not know: ignored
      {0xA0, 60, 10, 0, 0},                 // aftertouch: ignored
      {0xD0, 60, 10, 0, 0},                 // channel pressure: ignored
      {0x10, 60, 0, 0, 0},                  // no status bit: ignored
      {0xC5, 7, 0, 0, 0},                   // program change: stored only
      {0x90, 60, 0, 0, 1400 - 7},           // velocity 0 releases
  };
  for (const auto& s : steps) {
    eng.Queue(s.s, s.d1, s.d2, 1);
    eng.Render(8);
    EXPECT_EQ(eng.VoiceOf(60), s.voiceOf60) << std::hex << int(s.s);
    if (s.remaining) {
      EXPECT_EQ(eng.e->organ.remaining[0], s.remaining) << std::hex << int(s.s);
    }
  }
  EXPECT_EQ(eng.e->organ.lastProgramChange, 7);
  // Data bytes are masked to 7 bits; pitch bend LSB first.
  eng.Queue(0x90, 0x80 | 64, 0x80 | 100, 1);
  eng.Queue(0xE0, 0x7f, 0x7f, 1);
  eng.Render(8);
  ASSERT_GE(eng.VoiceOf(64), 0);
  EXPECT_EQ(eng.e->organ.bendValue, 16383);
}

TEST(SynthEngine, PublishedSettingsResetVoicesAtNextBlock) {
  Engine eng;
  eng.Queue(0x90, 60, 100, 0);
  eng.Render(256);
  ASSERT_GE(eng.VoiceOf(60), 0);
  float p[kNumRoomParams];
  std::memcpy(p, kDefaults, sizeof(p));
  HarmonicProgram programs[kNumPrograms];
  FillPresetPrograms(programs);
  PublishSettings(eng.e, p, programs[1].amp, 48000);
  EXPECT_GE(eng.VoiceOf(60), 0) << "nothing changes before the audio thread takes over";
  eng.Render(256);
  EXPECT_EQ(eng.VoiceOf(60), -1);
  EXPECT_DOUBLE_EQ(eng.e->organ.settings->sampleRate, 48000);
  EXPECT_DOUBLE_EQ(eng.e->rotor.settings->samplesPerMetre, 48000 / 340.0);
  EXPECT_NEAR(eng.e->organ.settings->smoothing, 0.01 * 44100 / 48000, 1e-15);
  EXPECT_EQ(eng.e->organ.settings->releaseSamples, 1524u);
  for (float v : eng.l) EXPECT_LT(std::fabs(v), 1e-9);
}

// Same-rate settings reach sounding notes: the room glides to its new
// geometry over 15 ms, a new program fades the held notes (5 ms) and starts
// them again with its harmonics.
TEST(SynthEngine, NewSettingsAtTheSameRateKeepTheNotes) {
  Engine eng;
  eng.Queue(0x90, 60, 100, 0);
  eng.Render(2048);
  const int v = eng.VoiceOf(60);
  ASSERT_GE(v, 0);
  float p[kNumRoomParams];
  std::memcpy(p, kDefaults, sizeof(p));
  p[kRotorRatio] = 0.3f;
  p[kSpeakerCount] = 3;
  p[kWallReflection] = 0;
  HarmonicProgram programs[kNumPrograms];
  FillPresetPrograms(programs);
  PublishSettings(eng.e, p, programs[0].amp, 44100);
  eng.Render(64);
  const RoomGeometry& g = eng.e->rotor.geo;
  EXPECT_EQ(eng.VoiceOf(60), v);
  EXPECT_EQ(g.glideLeft, 662u - 64);
  EXPECT_EQ(g.speakers, 5) << "two speakers fading out, three in";
  EXPECT_GT(g.radius, 0.3 * 0.28);
  EXPECT_LT(g.radius, 0.6 * 0.28);
  eng.Render(662);
  EXPECT_EQ(g.glideLeft, 0u);
  EXPECT_EQ(g.speakers, 3);
  EXPECT_EQ(g.images, 2) << "no reflections: direct paths only once still";
  EXPECT_DOUBLE_EQ(g.radius, eng.e->rotor.settings->radius);
  EXPECT_NEAR(g.radius, 0.3 * 0.28, 1e-7);

  PublishSettings(eng.e, p, programs[3].amp, 44100);
  eng.Render(100);
  EXPECT_EQ(eng.VoiceOf(60), v);
  EXPECT_LT(eng.e->organ.gain[v], 1.0) << "fading";
  EXPECT_NEAR(eng.e->organ.amp[2][v], programs[0].amp[2] * (1 - 27 * 0.8 / 128 * 2 / 16), 1e-6);
  eng.Render(200);
  EXPECT_EQ(eng.VoiceOf(60), v) << "started again";
  EXPECT_EQ(eng.e->organ.gain[v], 1.0);
  EXPECT_EQ(eng.e->organ.amp[2][v], 0.0) << "harmonic 3 is off in program 3";
}

// The mod wheel switches the rotor between its slow and fast speeds at a
// finite acceleration; a later "Rotor Freq" change sets the speed again.
TEST(SynthEngine, ModWheelMovesTheRotorBetweenItsSpeeds) {
  Engine eng;
  eng.Render(64);
  const RotorRoom& r = eng.e->rotor;
  EXPECT_FLOAT_EQ(r.speed, 5.0f) << "without the wheel: Rotor Freq";
  eng.Queue(0xB0, 1, 0, 1);
  eng.Render(64);
  EXPECT_DOUBLE_EQ(r.targetSpeed, 0.8f);
  for (int i = 0; i < 40; ++i) eng.Render(44100 / 40);
  EXPECT_DOUBLE_EQ(r.speed, 0.8f) << "reached within a second";
  eng.Queue(0xB0, 1, 127, 1);
  eng.Render(64);
  for (int i = 0; i < 20; ++i) eng.Render(44100 / 40);  // half a second
  EXPECT_GT(r.speed, 2.5);
  EXPECT_LT(r.speed, 4.5);
  for (int i = 0; i < 30; ++i) eng.Render(44100 / 40);
  EXPECT_DOUBLE_EQ(r.speed, 6.7f);
  // The wheel's speed follows its parameter; "Rotor Freq" takes over again.
  float p[kNumRoomParams];
  std::memcpy(p, kDefaults, sizeof(p));
  p[kRotorFast] = 7.5f;
  HarmonicProgram programs[kNumPrograms];
  FillPresetPrograms(programs);
  PublishSettings(eng.e, p, programs[0].amp, 44100);
  eng.Render(64);
  EXPECT_DOUBLE_EQ(r.targetSpeed, 7.5f);
  p[kRotorFreq] = 2;
  PublishSettings(eng.e, p, programs[0].amp, 44100);
  eng.Render(64);
  EXPECT_DOUBLE_EQ(r.targetSpeed, 2.0);
  // Reset controllers: a wheel that was used returns to rest (slow).
  eng.Queue(0xB0, 121, 0, 1);
  eng.Render(64);
  EXPECT_DOUBLE_EQ(r.targetSpeed, 0.8f);
}

// Sustain pedal, all notes off, all sound off and reset controllers.
TEST(SynthEngine, KeyboardControllers) {
  Engine eng;
  eng.Render(16);
  auto held = [&](int key) {
    const int v = eng.VoiceOf(key);
    return v >= 0 && eng.e->organ.target[v] > 0 && eng.e->organ.gainStep[v] == 0;
  };
  eng.Queue(0xB0, 64, 127, 1);  // pedal down
  eng.Queue(0x90, 60, 100, 1);
  eng.Queue(0x90, 64, 100, 1);
  eng.Queue(0x80, 60, 0, 2);
  eng.Render(32);
  EXPECT_TRUE(held(60)) << "sustained by the pedal";
  eng.Queue(0xB0, 123, 0, 1);  // all notes off respects the pedal
  eng.Render(32);
  EXPECT_TRUE(held(64));
  eng.Queue(0xB0, 64, 0, 1);  // pedal up releases both
  eng.Render(32);
  EXPECT_FALSE(held(60));
  EXPECT_FALSE(held(64));

  eng.Queue(0x90, 67, 100, 1);
  eng.Render(32);
  eng.Queue(0xB0, 123, 0, 1);  // without the pedal: released
  eng.Render(32);
  EXPECT_FALSE(held(67));

  eng.Queue(0x90, 69, 100, 1);
  eng.Queue(0x90, 72, 100, 1);
  eng.Render(2048);
  eng.Queue(0xB0, 120, 0, 1);  // all sound off: a 5 ms fade, then free
  eng.Render(200);
  EXPECT_GE(eng.VoiceOf(69), 0);
  eng.Render(30);
  EXPECT_EQ(eng.VoiceOf(69), -1);
  EXPECT_EQ(eng.VoiceOf(72), -1);

  eng.Queue(0xE0, 0, 0, 1);     // bend down
  eng.Queue(0xB0, 64, 127, 1);  // pedal down
  eng.Queue(0x90, 69, 100, 1);
  eng.Queue(0x80, 69, 0, 1);
  eng.Queue(0xB0, 121, 0, 1);  // reset: bend centred, pedal up (releases)
  eng.Render(32);
  EXPECT_EQ(eng.e->organ.bendValue, kBendCentre);
  EXPECT_EQ(eng.e->organ.sustainPedal, 0);
  EXPECT_FALSE(held(69));
  EXPECT_FLOAT_EQ(eng.e->rotor.targetSpeed, 5.0f) << "an unused wheel stays unused";
}

TEST(SynthEngine, SampleRateSanitising) {
  EXPECT_EQ(SanitizeSampleRate(0), 0.0);
  EXPECT_EQ(SanitizeSampleRate(-44100), 0.0);
  EXPECT_EQ(SanitizeSampleRate(std::nan("")), 0.0);
  EXPECT_EQ(SanitizeSampleRate(1), 8000.0);
  EXPECT_EQ(SanitizeSampleRate(1e9), 192000.0);
  EXPECT_EQ(SanitizeSampleRate(96000), 96000.0);
}

}  // namespace
}  // namespace vox
