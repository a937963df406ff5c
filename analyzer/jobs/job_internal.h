// Helpers shared by the job driver's own files (not a public interface).
#pragma once

#include <string>

#include "analyzer/jobs/process_block.h"

namespace tsc {

// `path` against `folder` when it is relative; '\' separators are tried as
// '/' when the name as given does not exist.
std::string ResolveJobFile(const std::string& folder, const std::string& path);

// Takes the job's block buffers, resampler and cache writer (once per job).
bool AllocateJobBuffers(JobState& j);
// Gives them back and closes the writer's files.
void FreeJobBuffers(JobState& j);

// Records the refusal in the status text and the job's last error.
void NoteJobError(JobState& j, const std::string& text);

}  // namespace tsc
