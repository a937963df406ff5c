#include "analyzer/dsp/alias_delete.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tsc {

namespace {

// Cells from j to its h-th harmonic: trunc(120 log2(h) + 0.5).
int32_t HarmonicDistance(int h) {
  return static_cast<int32_t>(120.0 * std::log(static_cast<double>(h)) / std::log(2.0) + 0.5);
}

int ClampIterations(int iterations) { return std::clamp(iterations, 0, kAliasMaxIterations); }

}  // namespace

bool UpdateAliasTable(AliasTable* t, float decay, int depth) {
  if (!(decay >= 0.0f)) decay = 0.0f;  // also NaN
  depth = std::clamp(depth, 1, kAliasMaxDepth);
  if (t->decay == decay && t->depth == depth) return false;

  const double p = decay;
  t->offsets = 0;
  for (int hi = 0; hi < depth; ++hi) {
    const int h = hi + 2;
    const double lnh = std::log(static_cast<double>(h));
    const int32_t d = HarmonicDistance(h);
    if (d >= kNoteCount) break;  // distances grow with h: no later harmonic fits either
    t->distance[t->offsets] = d;
    t->w1[t->offsets] = static_cast<float>(1.0 / std::exp(lnh * p * 0.5));
    t->w2[t->offsets] = static_cast<float>(1.0 / std::exp(lnh * p));
    ++t->offsets;
  }
  for (int j = 0; j < kNoteCount; ++j) {
    int32_t n = 0;
    double w2Sum = 0.0;
    for (int k = 0; k < 2 * t->offsets; ++k) {
      const int hi = k / 2;
      const int32_t u = (k % 2 == 0) ? j + t->distance[hi] : j - t->distance[hi];
      if (u < 0 || u >= kNoteCount) continue;
      t->entries[j][n++] = AliasNeighbour{u, t->w1[hi], t->w2[hi]};
      w2Sum += t->w2[hi];
    }
    t->count[j] = n;
    t->w2Sum[j] = static_cast<float>(w2Sum);
  }
  t->decay = decay;
  t->depth = depth;
  return true;
}

void DeleteAliasesReference(AliasTable* t, float* column, float coeff, int iterations, float decay,
                            int depth) {
  UpdateAliasTable(t, decay, depth);
  iterations = ClampIterations(iterations);
  float start[kNoteCount];
  float corr[kNoteCount];
  for (int it = 0; it < iterations; ++it) {
    std::memcpy(start, column, sizeof start);
    std::memset(corr, 0, sizeof corr);
    for (int j = 0; j < kNoteCount; ++j) {
      const float o = start[j];
      float acc = o;
      float mx = o;
      const AliasNeighbour* e = t->entries[j];
      for (int i = 0; i < t->count[j]; ++i) {
        const float v = start[e[i].cell];
        acc += v * e[i].w1;
        if (v > mx) mx = v;
      }
      if (acc > 0.0f && o > 0.0f) {
        float r = o / (mx + 0.01f);
        r = r * r;
        r = r * r;
        const float a = coeff * acc * r;
        float taken = 0.0f;
        for (int i = 0; i < t->count[j]; ++i) {
          const float amt = a * e[i].w2;
          corr[e[i].cell] += amt;
          taken += amt;
        }
        corr[j] -= taken;
      }
    }
    for (int j = 0; j < kNoteCount; ++j) column[j] -= corr[j];
  }
}

// The same pass reorganised by harmonic offset: for each offset the
// neighbourhood sums, maxima and corrections of all cells are one loop over
// contiguous cells. The work arrays are padded with zeros on both sides so
// that ranges rounded out to four cells never leave them; a zero neighbour
// adds nothing to a sum and cannot raise the maximum of a cell that counts
// (o > 0).
void DeleteAliases(AliasFilter* f, float* column, float coeff, int iterations, float decay, int depth) {
  UpdateAliasTable(&f->table, decay, depth);
  iterations = ClampIterations(iterations);
  if (iterations == 0) return;
  const AliasTable& t = f->table;
  constexpr int P = AliasFilter::kPad;
  float* col = f->col + P;
  float* amount = f->amount + P;
  float* corr = f->corr + P;
  std::memset(f->col, 0, sizeof f->col);
  std::memset(f->amount, 0, sizeof f->amount);
  std::memcpy(col, column, kNoteCount * sizeof(float));
  const __m128 vCoeff = _mm_set1_ps(coeff);
  const __m128 vEps = _mm_set1_ps(0.01f);
  const __m128 vZero = _mm_setzero_ps();

  for (int it = 0; it < iterations; ++it) {
    std::memcpy(f->acc, col, sizeof f->acc);
    std::memcpy(f->mx, col, sizeof f->mx);
    std::memset(f->corr, 0, sizeof f->corr);
    // Neighbourhood sums and maxima, in the reference's list order.
    for (int hi = 0; hi < t.offsets; ++hi) {
      const int d = t.distance[hi];
      const __m128 w1 = _mm_set1_ps(t.w1[hi]);
      const int upEnd = (kNoteCount - d + 3) & ~3;  // j + d < 720
      for (int j = 0; j < upEnd; j += 4) {
        const __m128 v = _mm_loadu_ps(col + j + d);
        _mm_store_ps(f->acc + j, _mm_add_ps(_mm_load_ps(f->acc + j), _mm_mul_ps(v, w1)));
        _mm_store_ps(f->mx + j, _mm_max_ps(_mm_load_ps(f->mx + j), v));
      }
      for (int j = d & ~3; j < kNoteCount; j += 4) {  // j - d >= 0
        const __m128 v = _mm_loadu_ps(col + j - d);
        _mm_store_ps(f->acc + j, _mm_add_ps(_mm_load_ps(f->acc + j), _mm_mul_ps(v, w1)));
        _mm_store_ps(f->mx + j, _mm_max_ps(_mm_load_ps(f->mx + j), v));
      }
    }
    // Amount each dominant cell draws: coeff acc (o / (mx + 0.01))^4, else 0.
    bool any = false;
    for (int j = 0; j < kNoteCount; j += 4) {
      const __m128 o = _mm_load_ps(col + j);
      const __m128 acc = _mm_load_ps(f->acc + j);
      __m128 r = _mm_div_ps(o, _mm_add_ps(_mm_load_ps(f->mx + j), vEps));
      r = _mm_mul_ps(r, r);
      r = _mm_mul_ps(r, r);
      const __m128 a = _mm_mul_ps(_mm_mul_ps(vCoeff, acc), r);
      const __m128 live = _mm_and_ps(_mm_cmpgt_ps(acc, vZero), _mm_cmpgt_ps(o, vZero));
      _mm_store_ps(amount + j, _mm_and_ps(live, a));
      any |= _mm_movemask_ps(live) != 0;
    }
    if (!any) break;  // nothing moves: later passes would find the same column
    // Corrections: each neighbour loses a w2, the dominant cell gains the sum.
    for (int hi = 0; hi < t.offsets; ++hi) {
      const int d = t.distance[hi];
      const __m128 w2 = _mm_set1_ps(t.w2[hi]);
      const int upEnd = (kNoteCount - d + 3) & ~3;
      for (int j = 0; j < upEnd; j += 4) {  // u = j + d
        const __m128 a = _mm_mul_ps(_mm_load_ps(amount + j), w2);
        _mm_storeu_ps(corr + j + d, _mm_add_ps(_mm_loadu_ps(corr + j + d), a));
      }
      for (int j = d & ~3; j < kNoteCount; j += 4) {  // u = j - d
        const __m128 a = _mm_mul_ps(_mm_load_ps(amount + j), w2);
        _mm_storeu_ps(corr + j - d, _mm_add_ps(_mm_loadu_ps(corr + j - d), a));
      }
    }
    for (int j = 0; j < kNoteCount; j += 4) {
      const __m128 taken = _mm_mul_ps(_mm_load_ps(amount + j), _mm_loadu_ps(t.w2Sum + j));
      const __m128 c = _mm_sub_ps(_mm_load_ps(corr + j), taken);
      _mm_store_ps(col + j, _mm_sub_ps(_mm_load_ps(col + j), c));
    }
  }
  std::memcpy(column, col, kNoteCount * sizeof(float));
}

}  // namespace tsc
