#include "tests/notemap/notemap_fixture.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace tsc::test {

std::string WriteTiles(const std::string& folder, int columns, const ColumnFn& fn, float positionStep) {
  std::filesystem::create_directories(folder);
  std::vector<float> col(1024);
  FILE* f = nullptr;
  for (int c = 0; c < columns; ++c) {
    if (c % 640 == 0) {
      if (f) std::fclose(f);
      char name[32];
      std::snprintf(name, sizeof name, "/ntz%05d.gfx", c / 640);
      f = std::fopen((folder + name).c_str(), "wb");
      if (!f) return folder;
    }
    std::fill(col.begin(), col.end(), 0.0f);
    col[1023] = static_cast<float>(c) * positionStep;
    if (fn) fn(c, col.data());
    std::fwrite(col.data(), sizeof(float), col.size(), f);
  }
  if (f) std::fclose(f);
  return folder;
}

void SampleMapColumn(int c, float* col) {
  // A melody of sustained notes with three harmonics each, sparse like an
  // analysed column: most cells stay zero.
  static const int kMelody[] = {240, 280, 310, 350, 390, 330, 300, 260};
  const int note = kMelody[(c / 40) % 8] + (c % 3) - 1;
  const float env = 0.3f + 0.7f * std::fabs(std::sin(0.05f * c));
  for (int h = 1; h <= 4; ++h) {
    const int cell = note + static_cast<int>(120.0 * std::log2(h) + 0.5);
    for (int k = -2; k <= 2; ++k) {
      const int x = cell + k;
      if (x >= 0 && x < 720) col[x] += env / h * (1.0f - 0.3f * std::abs(k));
    }
  }
  col[100 + (c * 7) % 500] += 0.05f;  // a little noise
  // Level meter: 0.2 at 730, 0.1 at 730 + k.
  col[730 + 1 + (c / 10) % 19] = 0.1f;
  col[730] = 0.2f;
  // Area profile, four cells per value.
  for (int j = 0; j < 64; ++j) {
    const float a = 0.1f * std::sin(0.1f * j + 0.02f * c) * (1.0f + 0.01f * j);
    for (int k = 0; k < 4; ++k) col[750 + 4 * j + k] = a;
  }
}

}  // namespace tsc::test
