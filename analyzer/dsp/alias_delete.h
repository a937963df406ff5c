// Alias deletion on a note column (cells 0 ... 719, 120 per octave): every
// cell that dominates its harmonic neighbourhood takes strength from the
// cells 1, 2, 3 ... harmonics above and below it. A pass moves strength, it
// never creates or destroys it. Cells 720 ... 1023 are left alone.
//
// For cell j and harmonic h = 2 ... Depth + 1 the neighbours are
// u = j +- trunc(120 log2(h) + 0.5) inside 0 ... 719, with weights
// w1 = h^(-Decay/2) (neighbourhood sum) and w2 = h^(-Decay) (what moves).
// One pass, with every read taken from the column as it was at its start:
//   acc = o + sum col[u] w1,  mx = max(o, col[u])
//   if acc > 0 and o > 0:  a = coeff acc (o / (mx + 0.01))^4,
//                          col[u] -= a w2 for each neighbour, col[j] += sum of them
//
// Usage: one AliasFilter per drawing thread (it holds the neighbour table,
// rebuilt only when Decay or Depth changes, and the work arrays). No
// allocation and no locks; not for concurrent use of one filter.
#pragma once

#include <cstdint>

#include "analyzer/core/column_layout.h"

namespace tsc {

constexpr int kAliasMaxDepth = 64;
constexpr int kAliasMaxIterations = 10;

struct AliasNeighbour {
  int32_t cell;  // neighbour u
  float w1;      // h^(-p/2)
  float w2;      // h^(-p)
};

// Neighbour lists in the literal form: per cell at most 2 x 64 entries in
// the order h = 2 up, 2 down, 3 up, 3 down, ...
struct AliasTable {
  float decay = -1.0f;  // settings of the last build (none at start)
  int32_t depth = -1;
  int32_t count[kNoteCount];
  AliasNeighbour entries[kNoteCount][2 * kAliasMaxDepth];
  // The same neighbourhood by harmonic offset, for the vectorised pass.
  int32_t offsets;                   // harmonics with distance < 720
  int32_t distance[kAliasMaxDepth];  // cells between j and its h-th harmonic
  float w1[kAliasMaxDepth];
  float w2[kAliasMaxDepth];
  float w2Sum[kNoteCount];  // sum of w2 over cell j's list
};

// Filter state: the table and the padded work arrays of one pass.
struct AliasFilter {
  static constexpr int kPad = 736;  // zero cells on each side of the work arrays
  AliasTable table;
  alignas(16) float col[kPad + kNoteCount + kPad];
  alignas(16) float acc[kNoteCount];
  alignas(16) float mx[kNoteCount];
  alignas(16) float amount[kPad + kNoteCount + kPad];
  alignas(16) float corr[kPad + kNoteCount + kPad];
};

// Builds the table for Decay p (clamped >= 0) and Depth n (clamped 1 ... 64)
// when they differ from the last build. Returns true when it rebuilt.
bool UpdateAliasTable(AliasTable* table, float decay, int depth);

// The filter: iterations (clamped 0 ... 10) passes on column[0 ... 719].
// Iterations 0 leaves the column unchanged (the table may still be rebuilt).
void DeleteAliases(AliasFilter* filter, float* column, float coeff, int iterations, float decay, int depth);

// Plain version, the list-by-list loops as written above; the fast one
// matches it within float rounding. For tests.
void DeleteAliasesReference(AliasTable* table, float* column, float coeff, int iterations, float decay,
                            int depth);

}  // namespace tsc
