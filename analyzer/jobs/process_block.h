// The per-block analysis driver and the state of the running job that the
// decoders share with it.
//
// ProcessPcmBlock mixes a decoded block to mono, converts it to float,
// resamples it to 44.1 kHz in the exact ratio when its rate is not 44100 Hz
// (the resampler's delay taken off, so columns keep true time), applies the
// job's -b/-e/-ls window per chunk, feeds AnalyseSample and writes a tile
// column after every analysed frame. The first block of a job creates the
// engine and opens the cache folder.
//
// Thread contract: ProcessPcmBlock and the JobState belong to the thread that
// runs RunJobList (the worker, or the command line's main thread). Nothing is
// allocated per block: the sample buffer and resampler are taken at the
// job's start.
#pragma once

#include <cstdint>
#include <string>

#include "analyzer/decode/pcm_block.h"

namespace tsc {

struct AnalysisEngine;
struct ResamplerState;
struct CacheWriter;

constexpr int kSampleBufferFloats = 32768;
// Samples held for the engine's batched analysis: whole batches of hops plus
// one converted block.
constexpr int kPendingFloats = 4 * 16 * 256 + kSampleBufferFloats;

// State of the job that runs now. Fields marked (decoder) are what a decoder
// sets or reads; the rest belongs to RunJobList and ProcessPcmBlock.
struct JobState {
  std::string folder;           // absolute job folder (decoder: resolve "!.wav" etc. with JobFilePath)
  std::string listPath;         // the list's path as requested ("!.scr" or a user list)
  std::string currentFilePath;  // path of the audio file being decoded, as the list names it
  std::string currentFileName;  // its name line (status texts), initially "anyfile.ext"
  bool newFile = false;         // (decoder) set before the first block of every file
  bool engineCreated = false;   // set on the job's first block
  bool engineFailed = false;    // (decoder) engine creation failed: blocks are refused (kPcmSinkStop)
  int cueTracksWritten = 0;     // (decoder) tracks written by the CUE splitter in this job
  int cueTracksFailed = 0;      // (decoder) tracks it could not write completely (removed)
  AnalysisEngine* engine = nullptr;
  CacheWriter* cache = nullptr;       // tile writer and "wfrm" of this job
  ResamplerState* resampler = nullptr;
  float* sampleBuffer = nullptr;      // kSampleBufferFloats converted samples of one block
  float* pending = nullptr;           // samples waiting for the engine (kPendingFloats)
  int pendingCount = 0;
  int pendingTarget = 0;              // handed over when this many wait (whole batches)
  int32_t* monoBuffer = nullptr;      // kPcmBlockMax mixed samples
  bool resampling = false;
  int64_t consumed = 0;      // 44.1 kHz samples produced for the current file
  int64_t processed = 0;     // samples fed to AnalyseSample during the job
  int64_t lastReported = 0;  // processed at the last progress report
  uint32_t lastTime = 0;     // low 32 bits of the 100 ns wall clock at the last report
  unsigned long listHandle = 0; // handle value printed in the "lstread" debug lines
  std::string lastError;        // (decoder) last refusal of the job, for the command line
  std::string writeError;       // "cannot write <file>: <reason>" when a cache file failed
  std::string warning;          // last line of the list that was refused (the job goes on)
};

// `name` resolved against the job's folder (absolute names unchanged).
std::string JobFilePath(const JobState& j, const std::string& name);

// Marks the start of a new file of job j (the next block re-initialises the
// per-file resampling and the window count).
void MarkNewFile(JobState& j);

// True when the running job was asked to stop (checked between blocks).
bool JobStopRequested();

// Hands the samples that wait for the engine to it (their frames written as
// columns). The job driver calls it at the end of every file, so list
// options between files apply to the frames of the files after them.
void FlushPendingSamples(JobState& j);

// The decoders' sink: `job` is the JobState the blocks belong to.
// Returns kPcmSinkContinue, or kPcmSinkStop when the engine cannot be created,
// when the block is refused by the guard, or when the job was asked to stop.
PcmSinkReply ProcessPcmBlock(void* job, const PcmBlock* block);

}  // namespace tsc
