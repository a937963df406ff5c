// Which reader or decoder a file line of a job's list goes to.
#include "analyzer/jobs/input_dispatch.h"

#include <cstdio>

#include "analyzer/core/input_file.h"
#include "analyzer/core/status_text.h"
#include "analyzer/decode/flac_decoder.h"
#include "analyzer/decode/mp3_decoder.h"
#include "analyzer/decode/wav_reader.h"
#include "analyzer/jobs/cue_splitter.h"
#include "analyzer/jobs/job_internal.h"
#include "analyzer/jobs/list_reader.h"
#include "analyzer/jobs/process_block.h"

namespace tsc {
namespace {

void ReadSphereBranch(JobState& j, const std::string& path) {
  MarkNewFile(j);
  int64_t size;
  std::string why;
  FILE* f = OpenRegularStream(JobFilePath(j, path), &size, &why);
  SetStatusText("lstread sph fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  if (!f) {
    j.lastError = "Couldn'r open " + path + ": " + why;
    return;
  }
  if (ReadSphereFile(f, path.c_str(), ProcessPcmBlock, &j) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

void ReadWavBranch(JobState& j, const std::string& path) {
  MarkNewFile(j);
  int64_t size;
  std::string why;
  FILE* f = OpenRegularStream(JobFilePath(j, path), &size, &why);
  std::printf("lstread wav fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!f) {
    j.lastError = "Couldn'r open " + path;
    return;
  }
  if (ReadWavFile(f, path.c_str(), ProcessPcmBlock, &j) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

// FLAC: decoded into "!.wav" of the job folder (the old one removed first),
// then read like a WAV input.
void ReadFlacBranch(JobState& j, const std::string& path) {
  MarkNewFile(j);
  const std::string wav = JobFilePath(j, "!.wav");
  ConvertFlacInput(JobFilePath(j, path).c_str(), wav.c_str());
  int64_t size;
  std::string why;
  FILE* f = OpenRegularStream(wav, &size, &why);
  std::printf("lstread wav fopen(%s) = %lX\n", path.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!f) {
    NoteJobError(j, "ERROR: could not open converted wav\n");
    return;
  }
  if (ReadWavFile(f, path.c_str(), ProcessPcmBlock, &j) == kReadRefused) j.lastError = GetStatusText();
  std::fclose(f);
}

// MP3 through libmad; a file that cannot be opened ends the job.
int ReadMp3Branch(JobState& j, const std::string& path) {
  MarkNewFile(j);
  Mp3Stats stats;
  // Read through a stream that ends at the size the file had at open.
  const std::string full = JobFilePath(j, path);
  int64_t size;
  std::string why;
  std::printf("lstread mp3 playbuf.filename = %s\n", full.c_str());
  FILE* f = OpenBoundedStream(full, &size, &why);
  std::printf("lstread mp3 fopen(%s) = %lX\n", full.c_str(), reinterpret_cast<unsigned long>(f));
  std::fflush(stdout);
  if (!f) return kDispatchEndJob;
  const Mp3Result r = DecodeMp3Stream(f, full.c_str(), ProcessPcmBlock, &j, &stats);
  std::fclose(f);
  if (r == kMp3NoMemory) {
    NoteJobError(j, "MP3: out of memory decoding " + path);
  } else if (stats.blocks == 0) {
    NoteJobError(j, "MP3: no audio frames found in " + path);
  } else if (stats.decodeErrors > 0) {
    j.lastError = "MP3: " + std::to_string(stats.decodeErrors) + " damaged frames skipped in " + path;
  }
  return kDispatchNext;
}

}  // namespace

int DispatchInputFile(JobState& j, const std::string& path) {
  // Only regular files are read: a FIFO would block, a device never ends.
  std::string why;
  if (!CheckRegularFile(JobFilePath(j, path), &why) && why.compare(0, 18, "not a regular file") == 0) {
    NoteJobError(j, "Refused " + path + ": " + why);
    return kDispatchNext;
  }
  if (EndsWithNoCase(path, "sph")) {
    ReadSphereBranch(j, path);
  } else if (EndsWithNoCase(path, "wav")) {
    ReadWavBranch(j, path);
  } else if (EndsWithNoCase(path, "cue") || EndsWithNoCase(path, "hue")) {
    // CUE sheets are split into tracks (not analysed).
    SplitCueImage(j, path);
  } else if (IsFlacInputName(path.c_str())) {
    ReadFlacBranch(j, path);
  } else if (EndsWithNoCase(path, "mp3")) {
    return ReadMp3Branch(j, path);
  } else {
    j.lastError = "skipped " + path + ": unknown kind of file";
  }
  return kDispatchNext;
}

}  // namespace tsc
