// Process-wide analysis options. Written by the options of a job's list
// ("-d", "-bb", "-p", "-n", "-b", "-e", "-ls", "-f") and, for Decay and
// Depth, also by the dialog's fields; read by the engine and the drawing.
//
// Thread contract: every field is an atomic, so the worker thread (jobs,
// drawing) and the user-interface thread may read and write at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace tsc {

struct EngineOptions {
  std::atomic<float> compressionDb{10.0f};  // "-d": slideband compression, read every frame
  std::atomic<float> bassDb{20.0f};         // "-bb": bass boost, read when an engine is created
  std::atomic<float> decay{0.5f};           // "-p": Decay of the alias deletion
  std::atomic<int> depth{8};                // "-n": Depth of the alias deletion (1 ... 64)
  std::atomic<int> fValue{22000};           // "-f": stored, not used
  // Per-job processing window, reset at the start of every job.
  std::atomic<int32_t> windowBegin{0};            // "-b" (samples)
  std::atomic<int32_t> windowEnd{2147483647};     // "-e" (samples)
  std::atomic<float> windowScale{1.0f};           // "-ls"
  // Threads of the next job's analysis: 0 = one per core, the helpers below
  // the job thread's priority (the window, whose user-interface thread must
  // stay responsive); N > 0 = N threads at the job's priority (the command
  // line's --threads). Results do not depend on it.
  std::atomic<int> analysisThreads{0};
};

// The one process-wide instance.
EngineOptions& GlobalEngineOptions();

}  // namespace tsc
