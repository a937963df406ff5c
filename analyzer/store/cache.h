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
// cannot be read (then *key is empty). `path` is cut to 1000 characters.
int ComputeCacheKey(const std::string& path, std::string* key);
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
  std::string wfrmPath;      // the job's own "wfrm" record ("" = "<jobFolder>/wfrm")
  FILE* wfrm = nullptr;      // open for writing while the job runs
  FILE* tile = nullptr;      // current tile file
  int64_t columnCounter = 0; // columns written in this job
  int64_t wfrmFrames = 0;    // frames appended to "wfrm"
  int tilesWritten = 0;      // tiles created by this job
  float column[kColumnFloats];
  float wfrmBlock[2 * 1024]; // one hop of (sample, 0.0) pairs
};

// Starts a job's cache: key of inputPath, prints "\n hash =  %s", creates the
// folder, creates "<jobFolder>/wfrm". Returns 1 (a key failure leaves the
// cache folder "<jobFolder>/Cache/" with an empty key, as the key rule gives).
int BeginCacheFolder(CacheWriter* w, const std::string& inputPath, const std::string& jobFolder);
// The same with the key already computed. The "wfrm" record is the job's
// own file in the cache folder, named uniquely for this host and process
// ("wfrm.tmp-<host>-<pid>"), so jobs on several hosts sharing a folder never
// write into one another's record; the job removes it when it ends.
int BeginCacheFolderWithKey(CacheWriter* w, const std::string& key, const std::string& jobFolder);

// Lock file of a cache folder: a job holds an exclusive flock on it from the
// moment it knows its key to its end, so two jobs never write one folder at
// once while jobs of other inputs in the same job folder run alongside.
constexpr const char* kCacheLockFile = ".tsc-job.lock";
// Blocks until the lock is held; returns the descriptor that holds it (close
// it to release), or -1 when the lock file cannot be opened.
int LockCacheFolder(const std::string& cacheFolder);

// Ends a job's cache: appends the "tix.txt" record ("File <inputPath>" and
// the five timer averages), closes the files, deletes tiles beyond those this
// job wrote, and builds "cache.wav" from "wfrm" (streamed, written under a
// temporary name and renamed into place). Returns 1 when "cache.wav" was
// written, 0 otherwise.
int FinishCache(CacheWriter* w, const std::string& inputPath, const uint64_t timerAverages[5]);

// Builds "cache.wav" at outPath from the "wfrm" record at wfrmPath (the
// FinishCache step on its own). Returns 1 when written.
int BuildCacheWav(const std::string& wfrmPath, const std::string& outPath);

// The 16-bit sample of "cache.wav" made from one float of "wfrm": clamp
// f x 32768 to +-32766, add 0.5, truncate toward zero.
int16_t CacheSampleFromFloat(float f);

// Open-time look-up of an analysed input: when "<cacheFolder>/cache.wav"
// exists, loads its samples as floats (sample / 32768), counts the tiles and
// builds the column summary, all in buffers from LoggedAlloc. Returns 0 on a
// hit (*out filled), -1 when there is no readable "cache.wav" (*out empty).
int LoadCachedInput(const std::string& cacheFolder, LoadedInput* out);
// Gives the buffers of a LoadedInput back with LoggedFree and clears it.
void FreeLoadedInput(LoadedInput* in);

// "Recount!": deletes "<cacheFolder>/cache.wav". Returns 0 (also when absent).
int DeleteCacheWav(const std::string& cacheFolder);

}  // namespace tsc
