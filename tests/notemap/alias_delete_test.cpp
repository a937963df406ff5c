/*
 * Checks the alias deletion on columns of 1024 floats, run both through the fast DeleteAliases
 * with an AliasFilter and through DeleteAliasesReference with a bare AliasTable. The note grid
 * below kNoteCount is changed, while cells 720 and up must come back bit for bit. A single
 * positive cell is traced against a closed formula. Random sparse columns must give matching
 * results from both paths and keep the grid's total strength. Other tests cover zero iterations,
 * the neighbour table from UpdateAliasTable and cells that draw nothing.
 */
#include "analyzer/dsp/alias_delete.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace tsc {
namespace {

// Cells are drawn with replacement, so later writes may overwrite earlier ones. The tail holds
// 0.25 + index, a distinct value per cell, so any write past the grid shows up in an exact
// comparison.
std::vector<float> SparseColumn(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> strength(0.0f, 2.0f);
  std::uniform_int_distribution<int> cell(0, kNoteCount - 1);
  std::vector<float> col(1024, 0.0f);
  for (int i = 0; i < 40; ++i) col[cell(rng)] = strength(rng);
  for (int i = 0; i < 10; ++i) col[cell(rng)] = -0.1f * strength(rng);  // smoothing undershoot
  for (int i = 720; i < 1024; ++i) col[i] = 0.25f + i;                  // must stay untouched
  return col;
}

// Summed in double so that rounding in the float cells does not hide a change in the total.
double Sum720(const std::vector<float>& c) { return std::accumulate(c.begin(), c.begin() + kNoteCount, 0.0); }

TEST(AliasDelete, OnePositiveCellMovesItsNeighboursStrengthByTheFormula) {
  constexpr float kCoeff = 0.14f, kDecay = 1.5f;
  constexpr int kDepth = 16, kCell = 300;
  constexpr float o = 0.8f;
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "reference");
    std::vector<float> col(1024, 0.0f);
    col[kCell] = o;
    auto f = std::make_unique<AliasFilter>();
    if (fast)
      DeleteAliases(f.get(), col.data(), kCoeff, 1, kDecay, kDepth);
    else
      DeleteAliasesReference(&f->table, col.data(), kCoeff, 1, kDecay, kDepth);

    // acc = o (all neighbours 0), mx = o.
    const double r = std::pow(o / (o + 0.01), 4.0);
    const double a = kCoeff * o * r;
    std::vector<double> expected(kNoteCount, 0.0);
    double gained = 0.0;
    // Harmonic h sits round(120 log2 h) cells away, for example 120 for h = 2 and 190 for h = 3.
    // Each neighbour on the grid loses a·h^-decay and the centre cell gains the same amount, so
    // the column still sums to o.
    for (int h = 2; h <= kDepth + 1; ++h) {
      const int d = static_cast<int>(120.0 * std::log2(static_cast<double>(h)) + 0.5);
      for (int u : {kCell + d, kCell - d}) {
        // A neighbour offset below cell 0 or past the grid is skipped, so it neither loses nor
        // gives strength.
        if (u < 0 || u >= kNoteCount) continue;
        expected[u] = -a * std::pow(h, -kDecay);
        gained += a * std::pow(h, -kDecay);
      }
    }
    expected[kCell] = o + gained;
    for (int j = 0; j < kNoteCount; ++j) EXPECT_NEAR(col[j], expected[j], 2e-6) << "cell " << j;
    EXPECT_LT(col[kCell + 120], 0.0f);  // the octave above gives strength away
  }
}

TEST(AliasDelete, FastMatchesReferenceAndKeepsTotalStrength) {
  struct Case {
    float coeff, decay;
    int depth, iterations;
  };
  // The cases cover decay 0 (equal weights), depth 1 (octave only), depth 64 and iteration counts
  // from 1 to 7.
  const Case cases[] = {{0.14f, 1.5f, 16, 5},
                        {0.14f, 0.5f, 8, 1},
                        {0.3f, 0.0f, 64, 3},
                        {0.05f, 2.0f, 1, 3},
                        {0.5f, 1.0f, 33, 7}};
  // Both objects are reused across cases, so each case must change settings the previous case left
  // behind.
  auto fast = std::make_unique<AliasFilter>();
  auto ref = std::make_unique<AliasTable>();
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << "depth " << c.depth << " decay " << c.decay << " seed " << seed);
      std::vector<float> a = SparseColumn(seed), b = a;
      const double before = Sum720(a);
      DeleteAliases(fast.get(), a.data(), c.coeff, c.iterations, c.decay, c.depth);
      DeleteAliasesReference(ref.get(), b.data(), c.coeff, c.iterations, c.decay, c.depth);
      float peak = 0.0f;
      for (int j = 0; j < kNoteCount; ++j) peak = std::max(peak, std::fabs(b[j]));
      // The tolerance scales with the largest magnitude in the reference column, since both paths
      // sum in different orders.
      for (int j = 0; j < kNoteCount; ++j) ASSERT_NEAR(a[j], b[j], 1e-5f * peak + 1e-7f) << "cell " << j;
      for (int j = kNoteCount; j < 1024; ++j) ASSERT_EQ(a[j], 0.25f + j);
      EXPECT_NEAR(Sum720(a), before, 1e-4 * std::fabs(before));
      EXPECT_NEAR(Sum720(b), before, 1e-4 * std::fabs(before));
    }
  }
}

TEST(AliasDelete, ZeroIterationsLeaveTheColumnAlone) {
  std::vector<float> col = SparseColumn(7), orig = col;
  auto f = std::make_unique<AliasFilter>();
  DeleteAliases(f.get(), col.data(), 0.14f, 0, 1.5f, 16);
  EXPECT_EQ(col, orig);
  DeleteAliasesReference(&f->table, col.data(), 0.14f, 0, 1.5f, 16);
  EXPECT_EQ(col, orig);
}

TEST(AliasDelete, NeighbourTable) {
  auto t = std::make_unique<AliasTable>();
  // Depth 64, Decay 0: weight 1 everywhere; the end cells reach h = 2 ... 63.
  EXPECT_TRUE(UpdateAliasTable(t.get(), 0.0f, 64));
  EXPECT_EQ(t->count[0], 62);
  EXPECT_EQ(t->count[719], 62);
  for (int j : {0, 359, 719})
    for (int i = 0; i < t->count[j]; ++i) {
      EXPECT_EQ(t->entries[j][i].w1, 1.0f);
      EXPECT_EQ(t->entries[j][i].w2, 1.0f);
    }
  // The first entry is the octave: cell 0 + 120 above, and cell 719 − 120 below because nothing
  // lies above it.
  EXPECT_EQ(t->entries[0][0].cell, 120);
  EXPECT_EQ(t->entries[719][0].cell, 599);
  EXPECT_FALSE(UpdateAliasTable(t.get(), 0.0f, 64));  // same settings: kept

  // Depth 1: the octave neighbours only, up first.
  EXPECT_TRUE(UpdateAliasTable(t.get(), 1.0f, 1));
  ASSERT_EQ(t->count[360], 2);
  EXPECT_EQ(t->entries[360][0].cell, 480);
  EXPECT_EQ(t->entries[360][1].cell, 240);
  // For h = 2 and decay 1, w1 is 2^-1/2 and w2 is 2^-1.
  EXPECT_FLOAT_EQ(t->entries[360][0].w1, 1.0f / std::sqrt(2.0f));
  EXPECT_FLOAT_EQ(t->entries[360][0].w2, 0.5f);
  EXPECT_EQ(t->count[100], 1);  // 100 - 120 is below the grid
  // Out-of-range settings are limited, not trusted.
  UpdateAliasTable(t.get(), -3.0f, 500);
  // 500 is held to 64 and −3 to 0.
  EXPECT_EQ(t->depth, 64);
  EXPECT_EQ(t->decay, 0.0f);
}

TEST(AliasDelete, NonDominantCellsTakeNothing) {
  // A cell at or below zero, or whose neighbourhood sum is not positive, draws
  // nothing but still loses to a dominant neighbour.
  std::vector<float> col(1024, 0.0f);
  col[100] = 1.0f;   // dominant
  col[220] = 0.2f;   // its octave: loses strength
  col[500] = -0.3f;  // negative: unchanged (no dominant neighbour)
  col[620] = 0.01f;  // positive but acc <= 0: 0.01 + (-0.3) w1 < 0, unchanged
  auto f = std::make_unique<AliasFilter>();
  // With depth 1 only octave pairs interact: 100 with 220, and 500 with 620.
  DeleteAliases(f.get(), col.data(), 0.14f, 1, 1.5f, 1);
  EXPECT_GT(col[100], 1.0f);
  EXPECT_LT(col[220], 0.2f);
  EXPECT_EQ(col[500], -0.3f);
  EXPECT_EQ(col[620], 0.01f);
}

}  // namespace
}  // namespace tsc
