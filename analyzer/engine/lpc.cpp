/*
 * Runs the Levinson-Durbin recursion in a solver block that carries its own two scratch rows, so a
 * solve allocates nothing. CreateLpcSolver aligns the block to 16 bytes and stamps the check word
 * that LevinsonDurbin requires. FreeLpcSolver clears that word before it releases the raw
 * allocation.
 */
#include "analyzer/engine/lpc.h"

#include <cmath>
#include <cstring>

#include "analyzer/core/alloc_log.h"

namespace tsc {

LpcSolver* CreateLpcSolver() {
  void* raw = LoggedAlloc(sizeof(LpcSolver) + 16);
  if (raw == nullptr) return nullptr;
  // The 16 spare bytes always cover this round-up to a 16-byte boundary.
  void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t{15});
  std::memset(aligned, 0, sizeof(LpcSolver));
  auto* s = static_cast<LpcSolver*>(aligned);
  s->check = kLpcCheckWord;
  s->allocation = raw;
  return s;
}

void FreeLpcSolver(LpcSolver* solver) {
  if (solver == nullptr) return;
  void* raw = solver->allocation;
  solver->check = 0;
  LoggedFree(raw);
}

const double* LevinsonDurbin(LpcSolver* solver, const double* r, double* k, int p) {
  if (solver == nullptr || solver->check != kLpcCheckWord || p < 1 || p > kLpcMaxOrder) return nullptr;
  double* a = solver->work[0];
  double* next = solver->work[1];
  k[0] = 1.0;
  // Order 1 is done by hand: r0 = 1 and r1 = 0.5 give k1 = -0.5 and E = 0.75.
  const long double k1 = -static_cast<long double>(r[1]) / r[0];
  long double E = r[0] * (1 - k1 * k1);
  a[0] = static_cast<double>(k1);
  k[1] = static_cast<double>(k1);
  for (int m = 2; m <= p; ++m) {
    long double acc = r[m];
    for (int i = 0; i <= m - 2; ++i) acc += static_cast<long double>(a[i]) * r[m - 1 - i];
    long double q = acc / E;
    // Inverting keeps |q| <= 1, so 2 becomes 0.5 and the factor 1 - km*km below stays
    // non-negative.
    if (std::fabs(q) >= 1) q = 1 / q;  // keep every reflection within the unit circle
    const long double km = -q;
    E = E * (1 - km * km);
    for (int i = 0; i <= m - 2; ++i) next[i] = static_cast<double>(a[i] + km * a[m - 2 - i]);
    next[m - 1] = static_cast<double>(km);
    double* t = a;
    a = next;
    next = t;
    k[m] = static_cast<double>(km);
  }
  // After p steps a holds p coefficients, so slot p (at most 127) is free for the relative energy.
  a[p] = static_cast<double>(E / r[0]);
  return a;
}

}  // namespace tsc
