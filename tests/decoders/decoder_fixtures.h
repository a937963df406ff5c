// Fixtures of the decoder tests: tones written as WAV files and encoded at
// run time with Debian's command-line encoders.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tsc::test {

// True when `tool` is found in the search path.
inline bool HaveTool(const char* tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(begin, end - begin) + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    begin = end + 1;
  }
  return false;
}

// Runs a program with an argument vector, output discarded; returns its
// exit status (-1 when it could not start).
inline int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define TSC_REQUIRE_TOOL(tool)                                                        \
  do {                                                                                \
    if (!::tsc::test::HaveTool(tool))                                                 \
      GTEST_SKIP() << "'" tool "' is not installed (scripts/install-deps.sh installs it)"; \
  } while (0)

// Interleaved 16-bit sine tones, one frequency per channel.
inline std::vector<int16_t> SineFrames16(int rate, int frames, const std::vector<double>& freqs,
                                         double amplitude = 0.5) {
  const int ch = static_cast<int>(freqs.size());
  std::vector<int16_t> v(static_cast<size_t>(frames) * ch);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < ch; ++c) {
      v[static_cast<size_t>(i) * ch + c] =
          static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * freqs[c] * i / rate)));
    }
  }
  return v;
}

// Frequency of a tone from its rising zero crossings.
inline double ToneFrequency(const std::vector<double>& x, double rate) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0 && x[i] >= 0.0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / (last - first);
}

}  // namespace tsc::test
