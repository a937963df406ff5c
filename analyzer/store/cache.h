// The analysis store: cache keys, cache folders, "wfrm", "tix.txt" and
// "cache.wav", and the open-time look-up of an analysed input.
//
// A cache folder is "<job folder>/Cache/<key>". Paths handed to these
// functions are used as given (callers pass absolute paths, or paths valid in
// the current directory).
//
// Thread contract: a CacheWriter belongs to the job's thread. The look-up
// functions may run on any thread; they only read files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "analyzer/store/column_summary.h"

namespace tsc {

constexpr int kCacheEdgeFrames = 2304;  // frames of "wfrm" dropped at each end of "cache.wav"

// Key "%s.%8.8X%8.8X%8.8X" of base name and the three checksums of the file's
// bytes, after the name clean-up (' ' -> '_', '&' and ',' -> '@', bytes with
// the top bit set -> 'A' + (byte & 15)). Returns 0, or -1 when the file
// cannot be read, is not a regular file (a FIFO, a device, a folder: refused
// before any read), or its path is longer than the system's limit (then
// *key is empty and *why, when given, says why). Reads at most the size the
// file had when it was opened.
enum CacheKeyResult : int {
  kCacheKeyMade = 0,
  kCacheKeyRefused = -1,
};
[[nodiscard]] CacheKeyResult ComputeCacheKey(const std::string& path, std::string* key,
                                             std::string* why = nullptr);
// The same over bytes in memory (name supplies the base name).
std::string CacheKeyOfBytes(const std::string& path, const void* data, std::size_t size);

// "<folder>/Cache/<key>" ("Cache/<key>" when folder is empty).
std::string CacheFolderPath(const std::string& folder, const std::string& key);
// Creates "<folder>/Cache" and the key folder (existing folders are fine).
int CreateCacheFolder(const std::string& cacheFolder);

// Writer state of one job: the tile writer and the "wfrm" record. Lives in
// the job's state, not in the engine.
struct CacheWriter {
  std::string jobFolder;     // where "wfrm" and "tix.txt" live
  std::string cacheFolder;   // "<jobFolder>/Cache/<key>"
  FILE* wfrm = nullptr;      // open for writing while the job runs
  FILE* tile = nullptr;      // current tile file
  int64_t columnCounter = 0; // columns written in this job
  int64_t wfrmFrames = 0;    // frames appended to "wfrm"
  int tilesWritten = 0;      // tiles created by this job
  std::string wfrmPath;      // the job's own record, "<cacheFolder>/wfrm.tmp-<host>-<pid>"
  int writeErrno = 0;        // errno of the first failed create/write/flush/close (0: none)
  std::string writeError;    // "cannot write <file>: <reason>" of that failure
  float column[kColumnFloats];
  float wfrmBlock[2 * 1024]; // one hop of (sample, 0.0) pairs
};

// Starts a job's cache: key of inputPath, prints "\n hash =  %s", creates the
// folder, removes its "cache.wav" (the finished mark) before any tile is
// touched, creates the job's "wfrm" record: its own file in the cache folder,
// named for this host and process ("wfrm.tmp-<host>-<pid>"), so runs on
// several hosts sharing a folder never write one record; the job removes it
// when it ends. Returns 1, or 0 when one of these steps failed (then
// w->writeError names the file and the reason). A key failure leaves the
// cache folder "<jobFolder>/Cache/" with an empty key, as the key rule gives.
// Call it under the cache folder's lock.
int BeginCacheFolder(CacheWriter* w, const std::string& inputPath, const std::string& jobFolder);

// Records the first failure of the writer ("cannot write <file>: <reason>",
// the file named relative to the job folder when it lies inside it); later
// failures keep the first text.
void NoteCacheWriteFailure(CacheWriter* w, const std::string& path, int err, const char* verb = "write");

// Ends a job's cache: appends the "tix.txt" record ("File <inputPath>" and
// the five timer averages; a failure there is only a warning on standard
// error), closes the files, and when every tile and "wfrm" write succeeded
// deletes tiles beyond those this job wrote and builds "cache.wav" from
// "wfrm" as the last file (streamed, written under a temporary name and
// renamed into place). Returns 1 when "cache.wav" was written, 0 otherwise
// (w->writeError says why).
enum FinishCacheResult : int {
  kCacheWavNotWritten = 0,
  kCacheWavWritten = 1,
};
[[nodiscard]] FinishCacheResult FinishCache(CacheWriter* w, const std::string& inputPath,
                                            const uint64_t timerAverages[5]);

// Builds "cache.wav" at outPath from the "wfrm" record at wfrmPath (the
// FinishCache step on its own). Returns 1 when written; on a failure, *error
// (when given) names the file and the reason.
int BuildCacheWav(const std::string& wfrmPath, const std::string& outPath, std::string* error = nullptr);

// Samples "cache.wav" holds for an analysis of `columns` columns:
// max(0, 256 x columns - 4608), capped at what a RIFF header can state.
int64_t CacheWavSamplesForColumns(int64_t columns);

// True when cacheFolder holds a finished analysis: "cache.wav" is a regular
// file with a RIFF/WAVE header whose data chunk is exactly file size - 44 =
// 2n bytes, n = CacheWavSamplesForColumns(C) for the C columns the tiles
// hold, every tile is a regular file, every tile but the last is full and
// the last holds whole columns. *tileCount (when given) receives the tiles.
bool IsFinishedCacheFolder(const std::string& cacheFolder, int* tileCount = nullptr);

// The 16-bit sample of "cache.wav" made from one float of "wfrm": clamp
// f x 32768 to +-32766, add 0.5, truncate toward zero.
int16_t CacheSampleFromFloat(float f);

// Open-time look-up of an analysed input: when the folder holds a finished
// analysis (IsFinishedCacheFolder), loads the samples of "cache.wav" as
// floats (sample / 32768), counts the tiles and builds the column summary,
// all in buffers from LoggedAlloc. Returns 0 on a
// hit (*out filled), -1 otherwise (*out empty): a folder that is not
// finished is a miss and is analysed again.
int LoadCachedInput(const std::string& cacheFolder, LoadedInput* out);
// Gives the buffers of a LoadedInput back with LoggedFree and clears it.
void FreeLoadedInput(LoadedInput* in);

// "Recount!": deletes "<cacheFolder>/cache.wav". Returns 0 (also when absent).
int DeleteCacheWav(const std::string& cacheFolder);

}  // namespace tsc
