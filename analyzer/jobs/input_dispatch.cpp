// Which reader or decoder a file line of a job's list goes to.
#include "analyzer/jobs/input_dispatch.h"

#include <cstdio>

#include "analyzer/audio/flac_decoder.h"
#include "analyzer/audio/mp3_decoder.h"
#include "analyzer/dsp/status_text.h"
#include "analyzer/jobs/cue_splitter.h"
#include "analyzer/jobs/job_internal.h"
#include "analyzer/jobs/list_reader.h"
#include "analyzer/jobs/process_block.h"
#include "analyzer/jobs/wav_reader.h"

namespace tsc {
namespace {

int BlockSink(void*, const PcmBlock* block) { return ProcessPcmBlock(nullptr, nullptr, block); }

void ReadSphereBranch(const std::string& path) {
  JobState& j = ActiveJob();
  MarkNewFile();
  FILE* f = std::fopen(JobFilePath(path).c_str(), "rb");
  SetStatusText("lstread sph fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  if (!f) return;
  if (ReadSphereFile(f, path.c_str(), BlockSink, nullptr) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

void ReadWavBranch(const std::string& path) {
  JobState& j = ActiveJob();
  MarkNewFile();
  FILE* f = std::fopen(JobFilePath(path).c_str(), "rb");
  std::printf("lstread wav fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!f) {
    j.lastError = "Couldn'r open " + path;
    return;
  }
  if (ReadWavFile(f, path.c_str(), BlockSink, nullptr) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

// FLAC: decoded into "!.wav" of the job folder (the old one removed first),
// then read like a WAV input.
void ReadFlacBranch(const std::string& path) {
  JobState& j = ActiveJob();
  MarkNewFile();
  const std::string wav = JobFilePath("!.wav");
  ConvertFlacInput(JobFilePath(path).c_str(), wav.c_str());
  FILE* f = std::fopen(wav.c_str(), "rb");
  std::printf("lstread wav fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!f) {
    NoteJobError("ERROR: could not open converted wav\n");
    return;
  }
  if (ReadWavFile(f, path.c_str(), BlockSink, nullptr) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

// MP3 through libmad; a file that cannot be opened ends the job.
int ReadMp3Branch(const std::string& path) {
  MarkNewFile();
  Mp3Stats stats;
  const Mp3Result r = DecodeMp3File(JobFilePath(path).c_str(), BlockSink, nullptr, &stats);
  if (r == kMp3OpenFailed) return kDispatchEndJob;
  if (r == kMp3NoMemory) {
    NoteJobError("MP3: out of memory decoding " + path);
  } else if (stats.blocks == 0) {
    NoteJobError("MP3: no audio frames found in " + path);
  } else if (stats.decodeErrors > 0) {
    ActiveJob().lastError = "MP3: " + std::to_string(stats.decodeErrors) + " damaged frames skipped in " + path;
  }
  return kDispatchNext;
}

}  // namespace

int DispatchInputFile(const std::string& path) {
  JobState& j = ActiveJob();
  if (EndsWithNoCase(path, "sph")) {
    ReadSphereBranch(path);
  } else if (EndsWithNoCase(path, "wav")) {
    ReadWavBranch(path);
  } else if (EndsWithNoCase(path, "cue") || EndsWithNoCase(path, "hue")) {
    // CUE sheets are split into tracks (not analysed).
    SplitCueImage(path);
  } else if (IsFlacInputName(path.c_str())) {
    ReadFlacBranch(path);
  } else if (EndsWithNoCase(path, "mp3")) {
    return ReadMp3Branch(path);
  } else {
    j.lastError = "skipped " + path + ": unknown kind of file";
  }
  return kDispatchNext;
}

}  // namespace tsc
