// The engine benchmarks' input, shared with the tests that check the batched
// analysis on it: chords (piano-like harmonics with decaying amplitudes) and
// a little noise, changing every half second, at 44.1 kHz.
#pragma once

#include <cmath>
#include <random>
#include <vector>

namespace tsc::bench {

inline std::vector<float> ChordSignal(double seconds = 10.0) {
  constexpr double kRate = 44100.0;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const int chords[4][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};  // semitones above A0
  std::vector<float> x(static_cast<size_t>(kRate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = i / kRate;
    const int c = static_cast<int>(t * 2) % 4;
    const double local = std::fmod(t, 0.5);
    double v = 0;
    for (int note : chords[c]) {
      const double f = 27.5 * std::pow(2.0, note / 12.0);
      for (int h = 1; h <= 8; ++h) v += 0.05 / h * std::sin(2 * M_PI * f * h * t) * std::exp(-3 * local);
    }
    x[i] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

}  // namespace tsc::bench
