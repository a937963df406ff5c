// Shared records of the analyzer's jobs: the dialog's settings, the request
// words between the user-interface thread and the worker, and the record of
// one requested analysis job.
//
// Thread contract: DialogSettings is a plain value; the process-wide copy is
// read and written through Get/SetDialogSettings under an internal lock. The
// request words are atomics. The job queue is guarded by its own lock. None of
// these are touched on the audio thread.
#pragma once

#include <atomic>
#include <string>

namespace tsc {

// The values shown and typed in the dialog. The command line uses the same
// record with the same initial values.
struct DialogSettings {
  float noteThold = 0.5f;     // "Note THold": note-strength normaliser of the view
  float areaThold = 0.1f;     // "Area THold": area-band normaliser of the view
  float timeScale = 1.0f;     // "Time Scale": analysis columns per displayed row
  float slidebandDb = 30.0f;  // "dB, Slideband compression": list option -d of the next analysis
  float aliasCoeff = 0.14f;   // alias deletion coefficient (shown x 1000)
  float bassBoostDb = 5.0f;   // "Bass boost": list option -bb of the next analysis
  float decay = 1.5f;         // Decay (shown x 100): list option -p
  int iterations = 5;         // alias deletion iterations
  int depth = 16;             // Depth: list option -n
};

// Limits the dialog applies to the two analysis settings (values outside are
// clamped silently).
constexpr float kSlidebandDbMin = -20.0f, kSlidebandDbMax = 40.0f;
constexpr float kBassBoostDbMin = 0.0f, kBassBoostDbMax = 100.0f;

// The process-wide settings record (initially the defaults above).
DialogSettings GetDialogSettings();
void SetDialogSettings(const DialogSettings& s);

// Request words. Each is set by its producers and cleared by its consumer.
struct RequestWords {
  std::atomic<int> redraw{0};               // the timer turns it into a worker draw request
  std::atomic<int> analysis{0};             // a job request waits in the queue (see TakeJobRequest)
  std::atomic<int> reloadAfterAnalysis{0};  // "Recount!": reload the input when its job ends
  std::atomic<int> viewReset{0};            // view reset request (set by OpenInput on a hit)
  std::atomic<int> openAttemptGuard{0};     // set by every look-up; cleared by Open, Recount!, drops
  std::atomic<int> stopJob{0};              // a running job ends at the next block boundary
  std::atomic<int> jobRunning{0};           // set by RunJobList while a job runs
};

RequestWords& Requests();

// One requested analysis. Everything a job reads or writes is resolved
// against `folder`, captured when the job was requested, never against the
// current directory of the moment the job runs.
struct JobRequest {
  std::string folder;        // absolute folder that was current at the request
  std::string listName;      // list path as given ("!.scr" for a single opened file)
  std::string sourcePath;    // the input the job analyses (reloaded after the job)
  std::string listContents;  // the list's text, read when the job was requested
  bool listReadable = false; // false when the list could not be read at request time
  bool recount = false;      // analyse again even when the cache folder is found finished
  bool singleFile = false;   // one opened file: sourcePath is the input, the list text only its options
};

// Builds a request for listName in the current directory: captures the
// absolute folder and the list's contents now.
JobRequest MakeJobRequest(const std::string& listName, const std::string& sourcePath);

// Job queue between the requesting side and the worker. PostJobRequest appends
// and sets Requests().analysis; TakeJobRequest removes the oldest (false when
// none) and clears the analysis word when the queue becomes empty. A request
// posted while a job runs waits for it: no requested analysis is dropped.
void PostJobRequest(JobRequest req);
bool TakeJobRequest(JobRequest* out);
int PendingJobRequests();

}  // namespace tsc
