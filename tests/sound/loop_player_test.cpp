// The loop player on plain buffers: pass lengths at a given speed, pitch kept
// or shifted, loop restarts without a click, controls taken over while
// rendering, and no allocation on the render path.
#include "analyzer/audio/loop_player.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "tests/common/test_util.h"

// Counts heap calls of the thread that sets g_countAllocations (the
// stretcher's buffers come from malloc, posix_memalign and operator new,
// which all pass through here). Address sanitizer builds bring their own
// allocator, so the count is only kept in plain builds.
#if defined(__SANITIZE_ADDRESS__)
#define TSC_COUNT_ALLOCATIONS 0
#else
#define TSC_COUNT_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
#endif

#if TSC_COUNT_ALLOCATIONS
namespace {
thread_local bool g_countAllocations = false;
std::atomic<int> g_allocations{0};
void Count() {
  if (g_countAllocations) g_allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  Count();
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace tsc {
namespace {

constexpr double kRate = 44100.0;

std::vector<float> Sine(double hz, int n, float amp = 0.5f) {
  std::vector<float> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = amp * static_cast<float>(std::sin(2 * M_PI * hz * i / kRate));
  return s;
}

struct PlayerDeleter {
  void operator()(LoopPlayer* p) const { DestroyLoopPlayer(p); }
};
using PlayerPtr = std::unique_ptr<LoopPlayer, PlayerDeleter>;

// Renders until a single pass finishes (bounded); returns everything written.
std::vector<float> RenderPass(LoopPlayer* p, int block, size_t limit) {
  std::vector<float> out;
  std::vector<float> buf(static_cast<size_t>(block));
  while (p->finished.load() == 0 && out.size() < limit) {
    const int n = RenderLoopPlayer(p, buf.data(), block);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST(LoopPlayer, SpeedSnapsToFivePercentSteps) {
  const int cases[][2] = {{-5, 25}, {0, 25},  {24, 25},  {27, 25},   {28, 30},
                          {52, 50}, {53, 55}, {99, 100}, {100, 100}, {1000, 100}};
  for (const auto& c : cases) EXPECT_EQ(SnapLoopSpeed(c[0]), c[1]) << c[0];
}

TEST(LoopPlayer, OnePassLastsTheRegionOverTheSpeedAndKeepsThePitch) {
  PlayerPtr p(CreateLoopPlayer());
  ASSERT_NE(p, nullptr);
  const int n = 22050;
  // A 1 kHz tone with silence around the region, which must not be played.
  std::vector<float> src(5000, 0.0f);
  const std::vector<float> tone = Sine(1000.0, n);
  src.insert(src.end(), tone.begin(), tone.end());
  src.resize(src.size() + 5000, 0.0f);
  struct Case {
    int speed, pitch;
    double hz;
    int block;
  };
  for (const Case& c : {Case{50, 0, 1000, 1024}, Case{25, 0, 1000, 512}, Case{100, 0, 1000, 1000},
                        Case{75, 12, 2000, 1024}, Case{50, -12, 500, 333}}) {
    SetLoopSpeed(p.get(), c.speed);
    SetLoopPitch(p.get(), c.pitch);
    ASSERT_TRUE(
        StartLoopPlayer(p.get(), src.data(), static_cast<int64_t>(src.size()), 5000, 5000 + n, false));
    const std::vector<float> out = RenderPass(p.get(), c.block, 20 * static_cast<size_t>(n));
    ASSERT_EQ(p->finished.load(), 1);
    const double want = n * 100.0 / c.speed;
    // Within the stretcher's latency of the ideal length.
    EXPECT_NEAR(static_cast<double>(out.size()), want,
                static_cast<double>(p->stretcher->getStartDelay()) + 1024)
        << c.speed;
    EXPECT_EQ(static_cast<double>(p->framesOut.load()), static_cast<double>(out.size()));
    const double hz = test::ZeroCrossingHz(out, out.size() / 4, out.size() * 3 / 4);
    EXPECT_NEAR(hz, c.hz, c.hz * 0.01) << c.speed << " " << c.pitch;
    // Finished: silence from now on.
    std::vector<float> after(256, 1.0f);
    EXPECT_EQ(RenderLoopPlayer(p.get(), after.data(), 256), 0);
    EXPECT_EQ(*std::max_element(after.begin(), after.end()), 0.0f);
  }
  SetLoopPitch(p.get(), 0);
}

TEST(LoopPlayer, LoopRestartsEveryRegionLengthWithoutAClick) {
  PlayerPtr p(CreateLoopPlayer());
  ASSERT_NE(p, nullptr);
  // The region ends half a period off the start's phase: a hard cut would
  // jump by up to the full swing of the tone.
  const std::vector<float> src = Sine(1000.0, 44100);
  const int64_t start = 1000, end = start + 8820 + 22;
  SetLoopSpeed(p.get(), 100);
  ASSERT_TRUE(StartLoopPlayer(p.get(), src.data(), static_cast<int64_t>(src.size()), start, end, true));
  std::vector<float> out(44100 * 2);
  for (size_t i = 0; i < out.size(); i += 1024)
    RenderLoopPlayer(p.get(), out.data() + i, static_cast<int>(std::min<size_t>(1024, out.size() - i)));
  EXPECT_EQ(p->finished.load(), 0);
  // 88200 frames of output consumed about ten regions (plus the latency).
  EXPECT_NEAR(static_cast<double>(p->restarts.load()), 88200.0 / (end - start), 1.0);
  // Largest step between neighbouring samples: a 1 kHz tone of 0.5 moves at
  // most 0.5 * 2 pi * 1000 / 44100 = 0.071 per sample.
  float step = 0.0f;
  for (size_t i = 4096; i < out.size(); ++i) step = std::max(step, std::fabs(out[i] - out[i - 1]));
  EXPECT_LT(step, 0.12f);

  // Switched to a single pass while looping: the current pass is the last.
  SetLoopRepeat(p.get(), false);
  const std::vector<float> rest = RenderPass(p.get(), 1024, 10 * 44100);
  EXPECT_EQ(p->finished.load(), 1);
  EXPECT_LT(rest.size(), static_cast<size_t>(end - start) + p->stretcher->getStartDelay() + 4096);
}

TEST(LoopPlayer, ControlsTakeEffectWhileRendering) {
  PlayerPtr p(CreateLoopPlayer());
  ASSERT_NE(p, nullptr);
  const std::vector<float> src = Sine(1000.0, 44100 * 4);
  SetLoopSpeed(p.get(), 100);
  ASSERT_TRUE(StartLoopPlayer(p.get(), src.data(), static_cast<int64_t>(src.size()), 0, 44100 * 4, true));
  std::vector<float> out(44100);
  auto advance = [&] {
    const int64_t before = p->position.load();
    for (size_t i = 0; i < out.size(); i += 1024)
      RenderLoopPlayer(p.get(), out.data() + i, static_cast<int>(std::min<size_t>(1024, out.size() - i)));
    return static_cast<double>(p->position.load() - before);
  };
  advance();  // past the start padding
  EXPECT_NEAR(advance(), 44100.0, 3000.0);
  EXPECT_EQ(SetLoopSpeed(p.get(), 50), 50);
  advance();
  EXPECT_NEAR(advance(), 22050.0, 3000.0);
  EXPECT_NEAR(test::ZeroCrossingHz(out, 0, out.size()), 1000.0, 10.0);
  SetLoopPitch(p.get(), 7);
  advance();
  EXPECT_NEAR(test::ZeroCrossingHz(out, 0, out.size()), 1000.0 * std::pow(2.0, 7 / 12.0), 15.0);
  SetLoopPitch(p.get(), 0);
  // A new region that excludes the read position restarts at its start.
  SetLoopRegion(p.get(), 10000, 20000);
  advance();
  EXPECT_GE(p->position.load(), 10000);
  EXPECT_LE(p->position.load(), 20000);
  EXPECT_GE(p->restarts.load(), 1);
  // A render between the two stores of a region change (new start, old
  // end: no region) keeps playing the last region.
  const int64_t restarts = p->restarts.load();
  p->loopStart.store(30000);
  advance();
  EXPECT_GE(p->position.load(), 10000);
  EXPECT_LE(p->position.load(), 20000);
  EXPECT_LE(p->restarts.load(), restarts + 5);
  p->loopEnd.store(40000);
  advance();
  EXPECT_GE(p->position.load(), 30000);
  EXPECT_LE(p->position.load(), 40000);
  // An empty region is ignored.
  SetLoopRegion(p.get(), 500, 500);
  EXPECT_EQ(p->loopStart.load(), 30000);
  EXPECT_EQ(SetLoopPitch(p.get(), 40), 12);
  EXPECT_EQ(SetLoopPitch(p.get(), -40), -12);
}

TEST(LoopPlayer, RenderAllocatesNothingEvenWhenSpeedAndPitchChange) {
#if !TSC_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocation counting needs the plain allocator";
#else
  PlayerPtr p(CreateLoopPlayer());
  ASSERT_NE(p, nullptr);
  const std::vector<float> src = Sine(440.0, 44100 * 2);
  ASSERT_TRUE(StartLoopPlayer(p.get(), src.data(), static_cast<int64_t>(src.size()), 0, 44100, true));
  std::vector<float> out(1024);
  g_allocations.store(0);
  g_countAllocations = true;
  // Every speed and pitch step, in a scrambled order, some changes
  // between every two buffers.
  uint32_t seed = 12345;
  for (int b = 0; b < 1500; ++b) {
    seed = seed * 1664525u + 1013904223u;
    if ((seed >> 8) % 3 == 0) SetLoopSpeed(p.get(), 25 + static_cast<int>((seed >> 12) % 16) * 5);
    if ((seed >> 9) % 3 == 0) SetLoopPitch(p.get(), static_cast<int>((seed >> 16) % 25) - 12);
    if (b == 700) SetLoopRegion(p.get(), 20000, 30000);
    RenderLoopPlayer(p.get(), out.data(), b % 2 ? 1024 : 300);
  }
  g_countAllocations = false;
  EXPECT_EQ(g_allocations.load(), 0);
#endif
}

TEST(LoopPlayer, RefusesEmptyRegionsAndMissingSources) {
  PlayerPtr p(CreateLoopPlayer());
  ASSERT_NE(p, nullptr);
  const std::vector<float> src = Sine(440.0, 1000);
  EXPECT_FALSE(StartLoopPlayer(p.get(), src.data(), 1000, 500, 500, false));
  EXPECT_FALSE(StartLoopPlayer(p.get(), src.data(), 1000, 2000, 3000, false));  // beyond the source
  EXPECT_FALSE(StartLoopPlayer(p.get(), nullptr, 1000, 0, 100, false));
  EXPECT_FALSE(StartLoopPlayer(nullptr, src.data(), 1000, 0, 100, false));
  // Clamped to the source: the part that exists plays.
  ASSERT_TRUE(StartLoopPlayer(p.get(), src.data(), 1000, -50, 5000, false));
  EXPECT_EQ(p->loopStart.load(), 0);
  EXPECT_EQ(p->loopEnd.load(), 1000);
}

}  // namespace
}  // namespace tsc
