// CUE sheets (".cue", or ".hue" taken the same way): the disc image is cut
// into one WAV file per track, written next to the sheet and named after the
// track number and title. Tracks are written, not analysed.
//
// Usage (job driver): SplitCueImage(job, path as the list names it). The image is
// the file the sheet's FILE line names when it exists in the sheet's folder
// (a FLAC is decoded into "!.wav" first, a WAV is read directly); otherwise
// "!.wav" of the job folder, as left by a FLAC line earlier in the list.
// Images not at 44100 Hz give 32-bit float tracks at 44100 Hz, resampled in
// the exact ratio and cut at the tracks' exact times.
//
// Thread contract: the job's thread only (the worker or the command line);
// blocking file I/O; the buffers are taken once per sheet.
#pragma once

#include <string>

#include "analyzer/jobs/cue_sheet.h"

namespace tsc {

struct JobState;

// Cuts the image of the sheet `sheetPath` (as the list names it; resolved
// against the job folder) into track files. Sets the status texts and adds
// the tracks written to j.cueTracksWritten. Returns the number of
// tracks written, or -1 when nothing could be written.
int SplitCueImage(JobState& j, const std::string& sheetPath);

}  // namespace tsc
