// Per-file-kind dispatch of one file line of a job's list.
#pragma once

#include <string>

namespace tsc {

struct JobState;

enum DispatchResult {
  kDispatchNext = 1,     // go on with the next list line
  kDispatchEndJob = 0,   // end the job at once (an MP3 file could not be opened)
};

// Decodes the file `path` (as the list names it; opened through JobFilePath)
// by its last three characters, compared without regard to case: "sph",
// "wav", "cue"/"hue", "flac" with a lower-case 'f', "mp3"; anything else is
// skipped. Every block goes to ProcessPcmBlock with `j`.
int DispatchInputFile(JobState& j, const std::string& path);

}  // namespace tsc
