// CUE sheets (".cue", or ".hue" taken the same way): the disc image is cut
// into one WAV file per track, written next to the sheet and named after the
// track number and title. Tracks are written, not analysed.
//
// Usage (job driver): SplitCueImage(path as the list names it). The image is
// the file the sheet's FILE line names when it exists in the sheet's folder
// (a FLAC is decoded into "!.wav" first, a WAV is read directly); otherwise
// "!.wav" of the job folder, as left by a FLAC line earlier in the list.
// Images not at 44 kHz (rate / 1000 != 44) give 32-bit float tracks at
// 44100 Hz.
//
// Thread contract: the job's thread only (the worker or the command line);
// blocking file I/O; the buffers are taken once per sheet.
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

// Cuts the image of the sheet `sheetPath` (as the list names it; resolved
// against the job folder) into track files. Sets the status texts and adds
// the tracks written to ActiveJob().cueTracksWritten. Returns the number of
// tracks written, or -1 when nothing could be written.
int SplitCueImage(const std::string& sheetPath);

}  // namespace tsc
