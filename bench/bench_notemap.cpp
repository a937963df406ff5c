// Note map drawing and alias deletion.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/dsp/alias_delete.h"

#if TSC_HAVE_APP
#include "analyzer/app/notemap_view.h"
#include "analyzer/engine/engine_options.h"
#endif

namespace {

// A sparse analysed-looking column: a note with three harmonics, a little
// noise, level meter and area profile.
void MapColumn(int c, float* col) {
  // The base cell changes every 40 columns through eight values and moves by -1, 0 or +1 from
  // column to column; for column 17 that is 240 + 2 - 1 = 241.
  static const int kMelody[] = {240, 280, 310, 350, 390, 330, 300, 260};
  const int note = kMelody[(c / 40) % 8] + (c % 3) - 1;
  const float env = 0.3f + 0.7f * std::fabs(std::sin(0.05f * c));
  for (int h = 1; h <= 4; ++h) {
    // Harmonics sit 120 cells per octave above the note, rounded: h = 2, 3, 4 add 120, 190 and
    // 240, so column 17 fills around 241, 361, 431 and 481.
    const int cell = note + static_cast<int>(120.0 * std::log2(h) + 0.5);
    // Five cells per harmonic with weights 1, 0.7 and 0.4 outward, scaled by env / h; the bound
    // keeps these writes below cell 720.
    for (int k = -2; k <= 2; ++k)
      if (cell + k < 720) col[cell + k] += env / h * (1.0f - 0.3f * std::abs(k));
  }
  // One noise cell walks by 7 per column within cells 100 to 599.
  col[100 + (c * 7) % 500] += 0.05f;
  col[730] = 0.2f;
  // Cells 750 to 1005 hold 64 values, each repeated in four neighbouring cells.
  for (int j = 0; j < 64; ++j)
    for (int k = 0; k < 4; ++k) col[750 + 4 * j + k] = 0.1f * std::sin(0.1f * j + 0.02f * c);
  // The last cell grows by 256 per column.
  col[1023] = 256.0f * c;
}

void BM_DeleteAliases(benchmark::State& state) {
  auto f = std::make_unique<tsc::AliasFilter>();
  std::vector<float> base(1024, 0.0f), col(1024);
  MapColumn(17, base.data());
  for (auto _ : state) {
    // DeleteAliases works on the column in place, so each iteration restarts from the same copy.
    col = base;
    tsc::DeleteAliases(f.get(), col.data(), 0.14f, 5, 1.5f, 16);
    benchmark::DoNotOptimize(col.data());
  }
  state.SetLabel("per column, 5 iterations, Depth 16");
}
BENCHMARK(BM_DeleteAliases);

void BM_DeleteAliasesReference(benchmark::State& state) {
  auto t = std::make_unique<tsc::AliasTable>();
  std::vector<float> base(1024, 0.0f), col(1024);
  MapColumn(17, base.data());
  for (auto _ : state) {
    col = base;
    // Same column and settings as BM_DeleteAliases, for comparison.
    tsc::DeleteAliasesReference(t.get(), col.data(), 0.14f, 5, 1.5f, 16);
    benchmark::DoNotOptimize(col.data());
  }
}
BENCHMARK(BM_DeleteAliasesReference);

#if TSC_HAVE_APP

// Tiles of a 4-tile input in a temporary folder, written once per process.
const std::string& BenchTiles() {
  static std::string folder;
  // The tiles are written only on the first call; later calls return the same folder.
  if (!folder.empty()) return folder;
  char tmpl[] = "/tmp/tsc-bench-map-XXXXXX";
  // mkdtemp fills in the X's of tmpl; if it fails the tiles go straight into /tmp.
  folder = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::vector<float> col(1024);
  for (int t = 0; t < 4; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "/ntz%05d.gfx", t);
    FILE* f = std::fopen((folder + name).c_str(), "wb");
    // Four tiles of 640 columns of 1024 floats each; column numbers run on across tiles as 640 * t
    // + i, 2560 in all.
    for (int i = 0; f && i < 640; ++i) {
      std::fill(col.begin(), col.end(), 0.0f);
      MapColumn(640 * t + i, col.data());
      std::fwrite(col.data(), 4, 1024, f);
    }
    if (f) std::fclose(f);
  }
  // The lambda captures nothing and can reach folder because it is static.
  std::atexit([] { std::filesystem::remove_all(folder); });
  return folder;
}

tsc::NoteMapDrawInput BenchInput(tsc::NoteMapView* view) {
  tsc::NoteMapDrawInput in;
  in.cacheFolder = BenchTiles();
  in.tileCount = 4;
  in.draw = tsc::TakeDrawSettings(view);
  return in;
}

void BM_DrawNoteMap_Full(benchmark::State& state) {
  // Decay 1.5 and depth 16 match the alias benchmarks' arguments and the labels.
  tsc::GlobalEngineOptions().decay.store(1.5f);
  tsc::GlobalEngineOptions().depth.store(16);
  auto view = std::make_unique<tsc::NoteMapView>();
  const tsc::NoteMapDrawInput in = BenchInput(view.get());
  // The first render lies outside the timed loop; each timed one is preceded by an invalidate, so
  // the map is redrawn in full.
  tsc::RenderNoteMap(view.get(), in);
  for (auto _ : state) {
    tsc::InvalidateNoteMap(view.get());
    tsc::RenderNoteMap(view.get(), in);
    benchmark::DoNotOptimize(view->image.data());
  }
  state.SetLabel("640 new rows, 5 iterations, Depth 16");
}
BENCHMARK(BM_DrawNoteMap_Full)->Unit(benchmark::kMillisecond);

void BM_DrawNoteMap_Scroll8(benchmark::State& state) {
  tsc::GlobalEngineOptions().decay.store(1.5f);
  tsc::GlobalEngineOptions().depth.store(16);
  auto view = std::make_unique<tsc::NoteMapView>();
  const tsc::NoteMapDrawInput in = BenchInput(view.get());
  tsc::RenderNoteMap(view.get(), in);
  for (auto _ : state) {
    // 3 * 640 - 8 = 1912: near that row the view is reset and redrawn with timing paused, so the
    // scroll stays within the four tiles.
    if (view->firstRow.load() >= 3 * 640 - 8) {
      state.PauseTiming();
      view->resetRequest.store(1);
      tsc::RenderNoteMap(view.get(), in);
      state.ResumeTiming();
    }
    view->rowsDownRequest.store(1);
    tsc::RenderNoteMap(view.get(), in);
    benchmark::DoNotOptimize(view->image.data());
  }
}
BENCHMARK(BM_DrawNoteMap_Scroll8)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
