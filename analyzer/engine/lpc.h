// Order-p linear prediction by the Levinson-Durbin recursion.
//
// Thread contract: a solver belongs to one thread; LevinsonDurbin allocates
// nothing. CreateLpcSolver / FreeLpcSolver use the allocation log.
#pragma once

#include <cstdint>

namespace tsc {

constexpr uint32_t kLpcCheckWord = 0xF1C20000u;
constexpr int kLpcMaxOrder = 127;

struct LpcSolver {
  uint32_t check;          // kLpcCheckWord while the solver is valid
  void* allocation;        // raw block from the allocation log
  double work[2][128];     // coefficient arrays used alternately
};

// Null when the allocation fails.
LpcSolver* CreateLpcSolver();
void FreeLpcSolver(LpcSolver* solver);

// r[0 ... p]: autocorrelation; writes k[0] = 1 and the reflection
// coefficients k[1 ... p] (each folded to magnitude <= 1). Returns p + 1
// values: the prediction coefficients a[0 ... p-1] and, in a[p], the residual
// energy relative to r[0]. Null (k untouched) when the check word is wrong or
// p is outside 1 ... kLpcMaxOrder.
const double* LevinsonDurbin(LpcSolver* solver, const double* r, double* k, int p);

}  // namespace tsc
