// Re-opening an analysed 60 s input: the cache key of the 10.6 MB stereo WAV
// plus the look-up (cache.wav as floats, tile count, column summary of
// 10336 columns). Target: well under 0.2 s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"

namespace {

namespace fs = std::filesystem;

// The input is 60 * 44100 = 2646000 stereo 16-bit frames, so 4 bytes each give 10584000 bytes of
// sample data, the 10.6 MB the benchmark describes.
constexpr int kSeconds = 60;
constexpr int kRate = 44100;

// Builds the WAV and its cache once in a folder named after the process id; the destructor removes
// the whole folder and ignores any error.
struct ReopenFixture {
  fs::path dir;
  std::string input;
  std::string folder;

  ReopenFixture() {
    dir = fs::temp_directory_path() / ("tsc-bench-jobs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    input = (dir / "song.wav").string();
    // 60 s stereo 16-bit: a canonical header and a ramp of samples.
    const uint32_t frames = kSeconds * kRate;
    std::vector<int16_t> pcm(2 * static_cast<size_t>(frames));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 31);
    FILE* f = std::fopen(input.c_str(), "wb");
    // The RIFF size counts everything after its own 8-byte header: "WAVE" (4), the fmt chunk
    // header (8), its 16-byte body and the data chunk header (8) make the 36, plus the samples.
    const uint32_t data = frames * 4;
    const uint32_t riff = 36 + data, fmtSize = 16, rate = kRate, bytesPerSec = kRate * 4;
    const uint16_t tag = 1, ch = 2, align = 4, bits = 16;
    std::fwrite("RIFF", 1, 4, f);
    std::fwrite(&riff, 4, 1, f);
    std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmtSize, 4, 1, f);
    std::fwrite(&tag, 2, 1, f);
    std::fwrite(&ch, 2, 1, f);
    std::fwrite(&rate, 4, 1, f);
    std::fwrite(&bytesPerSec, 4, 1, f);
    std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f);
    std::fwrite(&data, 4, 1, f);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);

    std::string key;
    (void)tsc::ComputeCacheKey(input, &key);
    folder = tsc::CacheFolderPath(dir.string(), key);
    tsc::CreateCacheFolder(folder);
    // The tiles and "wfrm" an analysis of 60 s leaves: one column per 256 samples.
    tsc::CacheWriter* w = new tsc::CacheWriter();
    w->jobFolder = dir.string();
    w->cacheFolder = folder;
    w->wfrm = std::fopen((dir / "wfrm").c_str(), "wb");
    std::vector<float> notes(720), ring(65536, 0.25f);
    std::vector<double> area(65, 0.5);
    // Rounds up: 2646000 / 256 = 10335.9 gives 10336 columns.
    const int columns = (frames + 255) / 256;
    for (int c = 0; c < columns; ++c) {
      for (int n = 0; n < 720; ++n) notes[n] = ((n + c) % 37 < 3) ? 0.5f : 0.0f;
      tsc::NoteColumnInput in{notes.data(), 0.01f, area.data(), 1 + 256 * static_cast<uint64_t>(c), ring.data(), 256};
      tsc::WriteNoteColumn(w, in);
    }
    const uint64_t timers[5] = {0, 0, 0, 0, 0};
    (void)tsc::FinishCache(w, "song.wav", timers);
    delete w;
  }
  ~ReopenFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ReopenAnalysedInput60s(benchmark::State& state) {
  // A function-local static: the costly fixture is built on the first call only and shared by
  // every repetition, and its folder is removed at program exit.
  static ReopenFixture fx;
  for (auto _ : state) {
    std::string key;
    (void)tsc::ComputeCacheKey(fx.input, &key);
    tsc::LoadedInput in;
    // Each iteration pays for both the key of the whole WAV and the load; a non-zero result ends
    // the run with an error.
    if (tsc::LoadCachedInput(tsc::CacheFolderPath(fx.dir.string(), key), &in) != 0) {
      state.SkipWithError("no cache hit");
      break;
    }
    benchmark::DoNotOptimize(in.summary);
    // Reports the loaded column count, 10336 for this input.
    state.counters["columns"] = in.summaryCount;
    tsc::FreeLoadedInput(&in);
  }
}
BENCHMARK(BM_ReopenAnalysedInput60s)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
