// Which reader or decoder a file line of a job's list goes to.
#include "analyzer/jobs/input_dispatch.h"

#include <cstdio>

#include "analyzer/dsp/status_text.h"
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

}  // namespace

int DispatchInputFile(const std::string& path) {
  JobState& j = ActiveJob();
  if (EndsWithNoCase(path, "sph")) {
    ReadSphereBranch(path);
  } else if (EndsWithNoCase(path, "wav")) {
    ReadWavBranch(path);
  } else if (EndsWithNoCase(path, "cue") || EndsWithNoCase(path, "hue")) {
    // CUE sheets are split into tracks (not analysed); not available yet.
    j.lastError = "skipped " + path + ": CUE sheets are not read yet";
  } else if (EndsWithNoCase(path, "lac") && path.size() >= 4 && path[path.size() - 4] == 'f') {
    // FLAC: decoded into "!.wav" of the job folder, then the WAV reader.
    j.lastError = "skipped " + path + ": FLAC is not read yet";
  } else if (EndsWithNoCase(path, "mp3")) {
    // MP3 through the libmad decoder.
    j.lastError = "skipped " + path + ": MP3 is not read yet";
  } else {
    j.lastError = "skipped " + path + ": unknown kind of file";
  }
  return kDispatchNext;
}

}  // namespace tsc
