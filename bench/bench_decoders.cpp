// Speed of the compressed inputs: MP3 decoding alone and with the analysis
// end to end (a job on a one-line list), and FLAC conversion into a WAVE
// file. The inputs, 60 s of 44.1 kHz stereo, are encoded once with lame and
// flac into a folder under the system's temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/decode/flac_decoder.h"
#include "analyzer/decode/mp3_decoder.h"
#include "analyzer/engine/analysis_engine.h"
#include "analyzer/jobs/open_input.h"

// posix_spawnp below is given this environment, so the tools see the same PATH and settings as the
// benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 60;
constexpr int kRate = 44100;

fs::path BenchDir() {
  const fs::path dir = fs::temp_directory_path() / "tsc-bench-decoders";
  fs::create_directories(dir);
  return dir;
}

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The tools' standard output and error go to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // -1 also covers a tool that could not be spawned, for example because it is not installed;
  // Fixture reports it as a failure.
  if (rc != 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 60 s of two moving tone rows, one per channel, as a 16-bit WAV.
void WriteSourceWav(const fs::path& p) {
  const uint32_t frames = kSeconds * kRate;
  std::vector<int16_t> s(2 * static_cast<size_t>(frames));
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The pitch steps one semitone every half second through 24 steps from 110 Hz: t = 0.5 gives
    // 110 x 2^(1/12). The row repeats every 12 s.
    const double f = 110.0 * std::pow(2.0, (static_cast<int>(t * 2) % 24) / 12.0);
    s[2 * i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * f * t) + 3000 * std::sin(2 * M_PI * 2.01 * f * t));
    s[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1.5 * f * t));
  }
  // Four bytes per frame: two channels of 16 bits. The header is written in host byte order.
  const uint32_t data = frames * 4;
  std::ofstream o(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  o.write("RIFF", 4);
  // The RIFF size counts everything after its 8-byte header: the 36 bytes of format header plus
  // the data.
  u32(36 + data);
  o.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  o.write("data", 4);
  u32(data);
  o.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(data));
}

// The encoded input `name` ("bench.mp3" or "bench.flac"), made on first use.
bool Fixture(const std::string& name, std::string* path) {
  const fs::path dir = BenchDir();
  const fs::path out = dir / name;
  *path = out.string();
  if (fs::exists(out)) return true;
  const fs::path wav = dir / "source.wav";
  if (!fs::exists(wav)) WriteSourceWav(wav);
  // Encoding goes to a .tmp name and is renamed only on success, so the exists check above never
  // takes a failed encode as finished.
  const fs::path tmp = dir / (name + ".tmp");
  const int rc = name.ends_with(".mp3")
                     ? Run({"lame", "--quiet", "-b", "192", wav.string(), tmp.string()})
                     : Run({"flac", "-s", "-f", "-o", tmp.string(), wav.string()});
  if (rc != 0) return false;
  fs::rename(tmp, out);
  return true;
}

// Standard output silenced for the life of the object (the job's debug lines).
class QuietStdout {
 public:
  QuietStdout() {
    // The flush before swapping the descriptor sends pending output to the real stdout; the
    // destructor flushes pending output into /dev/null before restoring.
    std::fflush(stdout);
    saved_ = dup(1);
    const int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    close(nul);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_Mp3Decode(benchmark::State& state) {
  std::string mp3;
  if (!Fixture("bench.mp3", &mp3)) {
    state.SkipWithError("lame is not installed");
    return;
  }
  int64_t samples = 0;
  for (auto _ : state) {
    // Created inside the loop, so its dup and open calls fall within the timed region.
    QuietStdout quiet;
    int64_t n = 0;
    const tsc::Mp3Result r = tsc::DecodeMp3File(
        mp3.c_str(),
        [](void* u, const tsc::PcmBlock* b) {
          *static_cast<int64_t*>(u) += b->length;
          return tsc::kPcmSinkContinue;
        },
        &n, nullptr);
    if (r != tsc::kMp3Decoded) {
      state.SkipWithError("decoding failed");
      break;
    }
    samples += n;
  }
  // Because the counter is kIsRate, it is divided by the elapsed time, and the sample total is
  // first turned into seconds by kRate.
  state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(samples) / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp3Decode)->Unit(benchmark::kMillisecond);

// A job on a one-line list naming the MP3: decoding, analysis, tiles and
// "cache.wav". The engine's tables are built before the timing starts.
void BM_Mp3DecodeAnalyse(benchmark::State& state) {
  std::string mp3;
  if (!Fixture("bench.mp3", &mp3)) {
    state.SkipWithError("lame is not installed");
    return;
  }
  const fs::path dir = BenchDir();
  const fs::path previous = fs::current_path();
  // The job list is named by a relative path, so the working directory becomes the bench folder;
  // each exit after this restores it.
  fs::current_path(dir);
  {
    QuietStdout quiet;
    tsc::AnalysisEngine* e = tsc::CreateAnalysisEngine(dir);
    if (e == nullptr) {
      fs::current_path(previous);
      state.SkipWithError("engine could not be created");
      return;
    }
    tsc::FreeAnalysisEngine(e);
  }
  std::ofstream(dir / "bench-mp3.lst") << "bench.mp3\n";
  for (auto _ : state) {
    QuietStdout quiet;
    // listResult 1 is taken as success; any other value stops the benchmark with an error.
    if (tsc::RunJobList("bench-mp3.lst").listResult != 1) {
      state.SkipWithError("job failed");
      break;
    }
  }
  fs::current_path(previous);
  // kSeconds of audio per iteration: two iterations give 120 s, divided by the elapsed time.
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp3DecodeAnalyse)->Unit(benchmark::kSecond)->Iterations(2);

void BM_FlacToWave(benchmark::State& state) {
  std::string flac;
  if (!Fixture("bench.flac", &flac)) {
    state.SkipWithError("flac is not installed");
    return;
  }
  const std::string wav = (BenchDir() / "bench-out.wav").string();
  for (auto _ : state) {
    // The same output file is written again on each iteration; a non-zero result stops the loop.
    if (tsc::DecodeFlacToWave(flac.c_str(), wav.c_str()) != 0) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlacToWave)->Unit(benchmark::kMillisecond);

}  // namespace
