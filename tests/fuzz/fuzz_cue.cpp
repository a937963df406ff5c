// CUE sheet reader: any text gives a track table whose names stay inside the
// sheet's folder and whose start frames are never negative.
#include <cstdlib>
#include <cstring>

#include "analyzer/jobs/cue_sheet.h"
#include "tests/fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = tsc::fuzz::OpenAsFile(data, size);
  if (!f) return 0;
  tsc::CueSheet cue;
  tsc::ReadCueSheet(f, &cue);
  if (cue.tracks.size() > static_cast<size_t>(tsc::kCueMaxTracks)) std::abort();
  const uint32_t rates[] = {2000, 44100, 768000};
  for (size_t i = 0; i < cue.tracks.size(); ++i) {
    const std::string name = tsc::CueTrackFileName(static_cast<int>(i + 1), cue.tracks[i].titleLine);
    if (name.find_first_of("/\\") != std::string::npos || name.size() < 6) std::abort();
    if (name.compare(name.size() - 4, 4, ".wav") != 0) std::abort();
    for (uint32_t r : rates) {
      if (tsc::CueIndexFrames(cue.tracks[i].indexLine.c_str(), r) < 0) std::abort();
    }
  }
  tsc::CueSheetFolder(cue.fileName);
  // Small buffers: long lines come in pieces, never past the buffer.
  std::rewind(f);
  char line[8];
  while (tsc::FindCueLine(f, "TRACK", line, sizeof line) == 1) {
    if (std::strlen(line) >= sizeof line) std::abort();
  }
  std::fclose(f);
  return 0;
}
