#include "analyzer/engine/framer.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "analyzer/dsp/alloc_log.h"

namespace tsc {

void HighPassInit(HighPassCascade* f, float x) {
  const float c = static_cast<float>(std::cos(2.0 * M_PI * x));
  const float a = 1.0f - c;
  const float b = static_cast<float>(1.0 - std::exp(-M_PI * x * (static_cast<double>(a) * a + 2.0)));
  std::memset(f, 0, sizeof *f);
  for (int i = 0; i < 4; ++i) {
    f->a[i] = a;
    f->b[i] = b;
  }
}

float HighPassStep(HighPassCascade* f, float s) {
  // Lane i runs section i. With the values before the step:
  //   v = (s, H0, H1, H2); h = v - B*S1 - A*S2; S1 += h; S2 += S1; H = h.
  const __m128 a = _mm_load_ps(f->a);
  const __m128 b = _mm_load_ps(f->b);
  __m128 s1 = _mm_load_ps(f->s1);
  __m128 s2 = _mm_load_ps(f->s2);
  const __m128 hPrev = _mm_load_ps(f->h);
  const __m128 v = _mm_move_ss(_mm_shuffle_ps(hPrev, hPrev, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(s));
  const __m128 h = _mm_sub_ps(_mm_sub_ps(v, _mm_mul_ps(b, s1)), _mm_mul_ps(a, s2));
  s1 = _mm_add_ps(s1, h);
  s2 = _mm_add_ps(s2, s1);
  _mm_store_ps(f->s1, s1);
  _mm_store_ps(f->s2, s2);
  _mm_store_ps(f->h, h);
  return f->h[3];
}

namespace {

bool IsMultiple(int value, int of) { return value % of == 0; }

}  // namespace

int FramerInit(StftFramer* f, int hop, int windowLength, int frameLength, int bufferLength) {
  std::memset(f, 0, sizeof *f);
  const int H = hop, W = windowLength, N = frameLength, B = bufferLength;
  // A hop of 0 or less cannot divide anything; refuse it as too small before
  // the divisibility checks below would divide by it.
  if (H <= 0) return kFramerErrorSmall;
  if (!IsMultiple(N - W / 2, H)) return kFramerErrorSpacing;
  if (B < N || !IsMultiple(B - N, H)) return kFramerErrorBuffer;
  const int F = B / H;
  if (F > 32 || F < 2) return kFramerErrorCount;
  if (F % 2 != 0) return kFramerErrorOdd;
  if (N < 4 || B < 4 || W < 4 || H < 4) return kFramerErrorSmall;

  int R = 1;
  while (R <= B) R <<= 1;
  f->hop = H;
  f->frameLength = N;
  f->frameCount = F;
  f->ringSize = R;
  f->bufferLength = B;
  f->halfWindow = W / 2;
  f->outGain = static_cast<float>(H * 1.0 / N);

  // The frame is read with B window values and the caller writes up to 2*B
  // values into it (a zero-padded transform), so both get room for that.
  const size_t windowFloats = static_cast<size_t>(std::max(N, B));
  const size_t frameFloats = std::max(static_cast<size_t>(F + 1) * N, static_cast<size_t>(2) * B);
  const size_t floats = windowFloats + 2 * static_cast<size_t>(R) + frameFloats;
  void* raw = LoggedAlloc(floats * sizeof(float) + 128);
  if (raw == nullptr) return kFramerErrorMemory;
  f->storage = raw;
  float* base = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63});
  f->window = base;
  f->inRing = base + windowFloats;
  f->outRing = f->inRing + R;
  f->frame = f->outRing + R;

  // Power-complementary taper: rises over W/2 samples, 1.0 in the middle,
  // mirrored at the end; values past N (when B > N) weight nothing.
  for (size_t j = 0; j < windowFloats; ++j) f->window[j] = j < static_cast<size_t>(N) ? 1.0f : 0.0f;
  const int half = W / 2;
  for (int j = 0; j < half; ++j) {
    double s = std::sin(j * M_PI / 2 / half);
    s = std::sin(M_PI / 2 * s * s);
    s = std::sin(M_PI / 2 * s * s);
    f->window[j] = static_cast<float>(s);
    if (j != 0) f->window[N - j] = static_cast<float>(s);
  }
  std::memset(f->frame, 0, frameFloats * sizeof(float));
  FramerReset(f);
  return 1;
}

void FramerReset(StftFramer* f) {
  f->position = 0;
  f->hopPhase = 0;
  f->frameIndex = 0;
  if (f->storage == nullptr) return;
  std::memset(f->inRing, 0, sizeof(float) * f->ringSize);
  std::memset(f->outRing, 0, sizeof(float) * f->ringSize);
  std::memset(f->frame, 0, sizeof(float) * f->frameCount * f->frameLength);
}

float* FramerPush(StftFramer* f, float x) { return FramerPushAhead(f, 0, x, f->frame); }

float FramerOutput(StftFramer* f) { return FramerOutputWith(f, f->hopPhase == 0 ? f->frame : nullptr); }

float* FramerPushAhead(StftFramer* f, uint32_t ahead, float x, float* frameOut) {
  const uint32_t mask = static_cast<uint32_t>(f->ringSize - 1);
  const uint32_t position = f->position + ahead;
  f->inRing[position & mask] = x;
  const uint32_t phase = static_cast<uint32_t>(f->hopPhase) + ahead;
  if (phase != 0 && (ahead == 0 || phase % static_cast<uint32_t>(f->hop) != 0)) return nullptr;
  // The frame covers the B samples before the current one.
  const int B = f->bufferLength;
  const float* __restrict w = f->window;
  const float* __restrict in = f->inRing;
  float* __restrict out = frameOut;
  const int start = static_cast<int>((position - static_cast<uint32_t>(B)) & static_cast<uint32_t>(mask));
  const int run = std::min(B, f->ringSize - start);
  for (int j = 0; j < run; ++j) out[j] = w[j] * in[start + j];
  for (int j = run; j < B; ++j) out[j] = w[j] * in[j - run];
  return frameOut;
}

float FramerOutputWith(StftFramer* f, const float* frame) {
  const uint32_t mask = static_cast<uint32_t>(f->ringSize - 1);
  float* __restrict ring = f->outRing;
  ring[(f->position - 1) & mask] = 0.0f;
  if (f->hopPhase == 0 && frame != nullptr) {
    const int N = f->frameLength;
    const float gain = f->outGain;
    const float* __restrict w = f->window;
    const float* __restrict fr = frame;
    const int start = static_cast<int>(f->position & mask);
    const int run = std::min(N, f->ringSize - start);
    for (int j = 0; j < run; ++j) ring[start + j] += w[j] * fr[j] * gain;
    for (int j = run; j < N; ++j) ring[j - run] += w[j] * fr[j] * gain;
  }
  const float y = ring[f->position & mask];
  f->position += 1;
  f->hopPhase += 1;
  if (f->hopPhase >= f->hop) {
    f->frameIndex = (f->frameIndex + 1) % f->frameCount;
    f->hopPhase = 0;
  }
  return y;
}

void FramerFree(StftFramer* f) {
  if (f->storage != nullptr) LoggedFree(f->storage);
  std::memset(f, 0, sizeof *f);
}

}  // namespace tsc
