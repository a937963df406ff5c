// Reading CUE sheets: the FILE line, and per TRACK line its TITLE and INDEX
// lines; track file names from titles and start frames from INDEX times.
//
// Plain text parsing on an open file; no allocation beyond the strings of
// the result. Any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tsc {

constexpr int kCueMaxTracks = 10000;
constexpr int kCueLineCapacity = 4096;  // one sheet line (longer lines come in pieces)

// Reads lines of at most size - 1 characters until one that, after its
// leading characters with codes below 33, does not begin with "REM" and
// begins with `keyword`; that line stays in `line`. Returns 1 when found,
// 0 at the end of the file.
int FindCueLine(std::FILE* sheet, const char* keyword, char* line, int size);

// One track of a sheet as written in it (times not yet turned into frames).
struct CueTrackEntry {
  std::string titleLine;  // the raw TITLE line (with its line end)
  std::string indexLine;  // the raw first INDEX line
  bool hasTitle = false;
  bool hasIndex = false;
};

struct CueSheet {
  bool hasFile = false;
  std::string fileName;  // between the FILE line's first pair of '"' (or its first word)
  std::vector<CueTrackEntry> tracks;
  bool tooManyTracks = false;  // more than kCueMaxTracks TRACK lines
};

// Reads the FILE line and, per TRACK line, the first TITLE and INDEX lines
// before the next TRACK line. Stops counting at kCueMaxTracks + 1 tracks.
void ReadCueSheet(std::FILE* sheet, CueSheet* out);

// Start frame of an INDEX line at `rate`: ff * rate / 75 + rate * (mm * 60 + ss),
// in 64 bits (each number is capped so nothing overflows).
int64_t CueIndexFrames(const char* indexLine, uint32_t rate);

// Track file name: "%2.2d" of `number` followed by the TITLE line's text from
// the second character after its first 'E'; then characters below 32 or
// above 127 become 'A' + (their index & 15), '"' a space, and '\', '/', ':',
// '?', ',', '&' become '@'; then ".wav". No name can leave the sheet folder.
std::string CueTrackFileName(int number, const std::string& titleLine);

// The sheet's folder: its path up to and including the last '/' or '\';
// empty (the job folder) when the path has no separator.
std::string CueSheetFolder(const std::string& sheetPath);

}  // namespace tsc
