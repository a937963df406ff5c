#include "analyzer/jobs/process_block.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "analyzer/core/alloc_log.h"
#include "analyzer/core/status_text.h"
#include "analyzer/dsp/resampler.h"
#include "analyzer/engine/analysis_engine.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/engine/worker_pool.h"
#include "analyzer/jobs/engine_data_dir.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/job_internal.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"

namespace tsc {
namespace {

// Low 32 bits of the wall clock in 100 ns units (only differences are used).
uint32_t Now100ns() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / 100);
}

constexpr double kFixedToFloat = 1.0 / 268435456.0;  // 2^-28
constexpr int kAnalysisRate = 44100;                 // Hz
static_assert(4 * kDefaultBatchFrames * kEngineHop + kSampleBufferFloats <= kPendingFloats,
              "the pending buffer holds four batches and one converted block");

// The key file of the cache folder: the audio file for the dialog's one-file
// list "!.scr", the list itself otherwise.
std::string CacheKeyPath(const JobState& j) {
  if (j.listPath == "!.scr") return ResolveJobFile(j.folder, j.currentFilePath);
  return ResolveJobFile(j.folder, j.listPath);
}

// The helpers of the window's analysis run this much below the job thread.
constexpr int kWindowHelperNice = 10;

bool CreateJobEngine(JobState& j) {
  std::printf("lstoutpca init\n");
  std::fflush(stdout);
  j.engineCreated = true;
  // "notePatz" and "hrmDet.bin": the job folder's copy, else the per-user one.
  const std::filesystem::path dataDir = ResolveEngineDataDir(j.folder);
  j.engine = CreateAnalysisEngine(dataDir);
  if (j.engine) SealEngineDataDir(dataDir);
  if (!j.engine || !AllocateJobBuffers(j)) {
    if (j.engine) FreeAnalysisEngine(j.engine);
    j.engine = nullptr;
    j.engineFailed = true;
    SetStatusText("ERROR: could not create the analysis engine for %s", j.currentFileName.c_str());
    j.lastError = GetStatusText();
    return false;
  }
  const int wanted = GlobalEngineOptions().analysisThreads.load();
  const int threads = wanted > 0 ? wanted : AvailableCores();
  ConfigureEngineBatch(j.engine, kDefaultBatchFrames, threads, wanted > 0 ? 0 : kWindowHelperNice);
  // Several batches per hand-over, so the engine overlaps framing and
  // writing with the analysis of the batch between them.
  j.pendingTarget = 4 * kDefaultBatchFrames * kEngineHop;
  j.pendingCount = 0;
  if (BeginCacheFolder(j.cache, CacheKeyPath(j), j.folder) != 1) {
    j.writeError = j.cache->writeError;
    SetStatusTextLiteral(j.writeError);
    return false;
  }
  j.processed = 0;
  j.lastReported = 0;
  j.lastTime = Now100ns();
  return true;
}

// Writes the column of the frame the engine has just analysed.
void WriteFrameColumn(void* user, const AnalysisEngine* e) {
  JobState& j = *static_cast<JobState*>(user);
  if (j.cache->writeErrno != 0) return;  // the job fails; nothing more is written
  NoteColumnInput in;
  in.notes = EngineNoteVector(e);
  in.level = EngineLevel(e);
  in.logArea = EngineLogArea(e);
  in.sampleCounter = EngineSampleCounter(e);
  in.synthRing = EngineAudioRing(e);
  in.hop = EngineHop(e);
  WriteNoteColumn(j.cache, in);
}

void FlushPending(JobState& j) {
  if (j.engine == nullptr || j.pending == nullptr || j.pendingCount == 0) return;
  if (j.cache->writeErrno != 0) {
    j.pendingCount = 0;
    return;
  }
  AnalyseBlock(j.engine, j.pending, j.pendingCount, WriteFrameColumn, &j);
  j.pendingCount = 0;
}

// Queues samples for the engine; whole batches of hops go to it at once.
void FeedChunk(JobState& j, const float* x, int n) {
  std::memcpy(j.pending + j.pendingCount, x, sizeof(float) * static_cast<size_t>(n));
  j.pendingCount += n;
  if (j.pendingCount >= j.pendingTarget) FlushPending(j);
}

void ReportProgress(JobState& j, uint32_t sampleRate) {
  if (!(j.processed > j.lastReported + static_cast<int64_t>(sampleRate))) return;
  const uint32_t now = Now100ns();
  const double cpu = static_cast<int32_t>(now - j.lastTime) * 1e-7 * 44100.0 /
                     static_cast<double>(j.processed - j.lastReported);
  if (j.lastReported == 0) std::printf("\n");
  std::printf("\rprocessing %s %i samplez %lg cpusage", j.currentFilePath.c_str(), static_cast<int>(j.processed), cpu);
  std::fflush(stdout);
  SetStatusText("WAIT: %7.5gs %5.2g of cpu   %s                         ",
                static_cast<double>(j.processed) / sampleRate, cpu, j.currentFileName.c_str());
  j.lastReported = j.processed;
  j.lastTime = now;
}

}  // namespace

void FlushPendingSamples(JobState& j) { FlushPending(j); }

PcmSinkReply ProcessPcmBlock(void* job, const PcmBlock* block) {
  JobState& j = *static_cast<JobState*>(job);
  if (JobStopRequested() || j.engineFailed || !j.writeError.empty()) return kPcmSinkStop;
  if (block->sampleRate < kMinInputRate || block->sampleRate > kMaxInputRate || block->channels < 1 ||
      block->channels > 2 || block->length > kPcmBlockMax) {
    SetStatusText("Refused block of %s: %u Hz, %u channels, %u samples (2000 ... 768000 Hz, 1 or 2 channels, "
                  "at most 1152 samples)",
                  j.currentFileName.c_str(), block->sampleRate, block->channels, block->length);
    j.lastError = GetStatusText();
    return kPcmSinkStop;
  }
  if (!j.engineCreated && !CreateJobEngine(j)) return kPcmSinkStop;
  if (!j.engine) return kPcmSinkStop;  // the job's engine is gone (the job ended)

  const int length = block->length;
  int32_t* m = j.monoBuffer;
  if (block->channels == 2) {
    for (int i = 0; i < length; ++i)
      m[i] = static_cast<int32_t>((static_cast<int64_t>(block->left[i]) + block->right[i]) >> 1);
  } else {
    std::memcpy(m, block->left, sizeof(int32_t) * static_cast<size_t>(length));
  }

  if (j.newFile) {
    j.newFile = false;
    j.resampling = false;
    j.consumed = 0;
    // Every rate but 44100 Hz is brought onto the analysis rate in its exact
    // ratio, so times and pitches read true.
    if (block->sampleRate != kAnalysisRate) {
      if (DesignResampler(j.resampler, static_cast<int>(block->sampleRate), kAnalysisRate) != 0) {
        SetStatusText("Refused %s: cannot resample %u Hz", j.currentFileName.c_str(), block->sampleRate);
        j.lastError = GetStatusText();
        return kPcmSinkStop;
      }
      j.resampling = true;
    }
  }

  float* buf = j.sampleBuffer;
  int total = 0;
  if (!j.resampling) {
    for (int i = 0; i < length; ++i) buf[i] = static_cast<float>(m[i] * kFixedToFloat);
    total = length;
  } else {
    for (int i = 0; i < length; ++i) {
      const int n = ResampleSample(j.resampler, static_cast<float>(m[i] * kFixedToFloat));
      for (int k = 0; k < n && total < kSampleBufferFloats; ++k) buf[total++] = j.resampler->output[k];
    }
  }

  // The window test is made per chunk, on the count before the chunk, in
  // single precision.
  const EngineOptions& o = GlobalEngineOptions();
  const float b = static_cast<float>(o.windowBegin.load());
  const float e = static_cast<float>(o.windowEnd.load());
  const float ls = o.windowScale.load();
  const float windowEnd = b + (e - b) * ls;
  for (int pos = 0; pos < total && length > 0; pos += length) {
    const int len = total - pos < length ? total - pos : length;
    const float consumed = static_cast<float>(j.consumed);
    if (consumed >= b && consumed <= windowEnd) {
      FeedChunk(j, buf + pos, len);
      j.processed += len;
      if (j.cache->writeErrno != 0) {
        j.writeError = j.cache->writeError;
        SetStatusTextLiteral(j.writeError);
        return kPcmSinkStop;
      }
    }
    j.consumed += len;
  }
  ReportProgress(j, block->sampleRate);
  return kPcmSinkContinue;
}

}  // namespace tsc
