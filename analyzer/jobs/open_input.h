// Opening an input and running analysis jobs: the shared core of the
// dialog's "Open"/"Recount!"/drop handling and of `tsc --analyze`.
//
// Usage (dialog):   OpenInput(name, GetDialogSettings());   // UI thread
//                   ... worker: while (TakeJobRequest(&r)) RunJobList(r);
// Usage (headless): OpenInput(path, settings) then, on kOpenJobRequested,
//                   TakeJobRequest + RunJobList on the same thread.
//
// Thread contract: OpenInput may run on the user-interface thread or the
// worker; it does its slow reading outside AnalyzerLock() and installs the
// loaded input under it. RunJobList runs on one thread at a time per process
// (the worker, or the command line's main thread). A job takes an exclusive
// lock file in its cache folder once it knows its key, so two jobs never
// write one cache folder at once, while jobs of other inputs in the same
// folder run alongside; a list with FLAC or CUE lines (which go through the
// folder's "!.wav") also holds the job folder's lock throughout.
#pragma once

#include <string>

#include "analyzer/jobs/job.h"

namespace tsc {

// Lock file a job holds in its cache folder (or, for lists with FLAC or CUE
// lines and CUE sheets, in the job folder) from start to end.
constexpr const char* kJobLockFile = ".tsc-job.lock";

enum OpenResult {
  kOpenFailed = -1,       // key not computable, or a second miss under the guard: "Couldn'r open %s"
  kOpenLoaded = 1,        // cache hit: the stored results were loaded and handed to playback/view
  kOpenJobRequested = 2,  // cache miss: a job was queued (PostJobRequest)
};

// Opens an input (path relative to the current directory, or absolute). On a
// hit loads "cache.wav", the tile count and the column summary and installs
// them; on a miss creates the cache folder, writes "!.scr" with `settings`
// (or takes a ".lst" list as it is) and queues a job. Sets the open-attempt
// guard, the status text and the current cache folder as the dialog expects.
// `recount` is carried by the queued job's record ("Recount!", --recount):
// the job analyses again even when it finds the folder finished.
int OpenInput(const std::string& path, const DialogSettings& settings, bool recount = false);

// Queues a job for a user list (status text "PLEASE WAIT math routine
// initializing"; source path = list path).
void RequestListJob(const std::string& listPath);

// Runs one job to its end on the calling thread. Returns -1 when the list
// cannot be read, 0 when the job failed (an MP3 file of the list cannot be
// opened, a cache file cannot be written, nothing was analysed, the folder
// cannot be locked), 1 when it succeeded or was stopped on request.
// GetLastJobResult() says which, with the reason. Sets
// flush-to-zero/denormals-are-zero first. Checks Requests().stopJob between
// blocks.
//
// Under the folder lock, a job that was not asked to recount and finds its
// cache folder finished (another run completed it meanwhile) does not
// analyse again: it reports success with loadedFinished set. Otherwise the
// folder's "cache.wav" is removed before any tile is rewritten and is written
// last, only when every tile and "wfrm" write succeeded.
int RunJobList(const JobRequest& job);
// Convenience: MakeJobRequest(listName, listName) then RunJobList.
int RunJobList(const std::string& listName);

// "Recount!": deletes "cache.wav" of the input's cache folder. Returns 0, or
// -1 when the input's key cannot be computed (then the current cache folder
// is cleared).
int DeleteCachedResult(const std::string& path);

// Absolute path of the cache folder of the input last opened ("" when none):
// set by OpenInput on a hit and on a miss, cleared when the key fails.
std::string CurrentCacheFolder();
void SetCurrentCacheFolder(const std::string& folder);
// The input on screen: the path as given to OpenInput (the cache key is made
// from it), the folder it was given in, its cache folder, and whether its
// results are loaded (false while its job is pending). OpenInput records it
// when it requests a job and when it loads; `serial` grows with every record,
// so the worker can tell whether a finished job's input is still the newest.
struct CurrentInput {
  std::string folder;       // absolute folder the path was given in
  std::string path;         // path as given (initially "testGen.wav")
  std::string cacheFolder;  // absolute cache folder ("" when none)
  bool loaded = false;
  unsigned long serial = 0;
};
CurrentInput GetCurrentInput();
// The path as given of the current input.
std::string CurrentInputPath();
// Records `path` in `folder` (the current directory when empty) as the
// current input, not loaded.
void SetCurrentInputPath(const std::string& path, const std::string& folder = std::string());
// Marks the current input loaded from `cacheFolder` when it is still the one
// recorded under `serial`; returns false (nothing changed) otherwise.
bool MarkCurrentInputLoaded(unsigned long serial, const std::string& cacheFolder);
// File-name part of a path (after its last '/' or '\\').
std::string InputFileName(const std::string& path);

// Outcome of the last job that ran in this process (the command line and
// the window's worker read it after RunJobList).
struct LastJobResult {
  int listResult = 0;        // RunJobList's return value
  bool engineCreated = false;
  bool cacheWritten = false; // FinishCache wrote "cache.wav"
  int cacheFilesWritten = 0; // CUE tracks written by the splitter (set by the CUE branch)
  int cacheFilesFailed = 0;  // CUE tracks that could not be written whole (removed)
  std::string cacheFolder;   // absolute cache folder the job wrote (or found finished)
  std::string error;         // last refusal or failure of the job ("" when none)
  bool succeeded = false;    // "cache.wav" written, the finished folder found, or CUE tracks written
  bool loadedFinished = false; // the folder was finished when the job got the lock: not analysed again
  bool stopped = false;      // ended by a stop request
  std::string status;        // the job's last status text: "finished with a.wav !" or the failure's reason
  std::string warning;       // a note on a success (damaged MP3 frames skipped), "" when none
};
LastJobResult GetLastJobResult();

}  // namespace tsc
