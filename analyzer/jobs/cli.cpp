/*
 * Turns the command line into CliOptions and runs a headless analysis. A single input goes through
 * OpenInput: either stored results are loaded, or the queued job requests are run while a progress
 * line is shown on standard error and Ctrl-C is handled. Notes may then be exported as MIDI and
 * CSV. With several inputs the program instead spawns one copy of itself per input, at most `jobs`
 * at a time. Their standard error is read through poll, one line per finished child is reported,
 * and the worst exit code is returned.
 */
#include "analyzer/jobs/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/audio/playback.h"
#include "analyzer/core/status_text.h"
#include "analyzer/engine/analysis_engine.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/engine/worker_pool.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/note_export.h"
#include "analyzer/store/note_tracker.h"

namespace tsc {
namespace {

const char kHelp[] =
    "usage: tsc                      open the analyzer window\n"
    "       tsc --analyze INPUT... [--recount] [--slideband-db X] [--bass-boost-db Y]\n"
    "                           [--threads N] [--jobs N] [--png [OUT.png] [--goto POS]]\n"
    "                           [--midi [OUT.mid]] [--csv [OUT.csv]] [--sensitivity S] [--tempo BPM]\n"
    "\n"
    "--analyze INPUT     analyse INPUT headless, in the current directory, as the window's\n"
    "                    \"Open\" does: when Cache/<key>/cache.wav exists for INPUT the stored\n"
    "                    results are loaded; otherwise \"!.scr\" is written with the analysis\n"
    "                    settings and the job runs to its end. INPUT is a WAV (16/24-bit\n"
    "                    integer or 32-bit float, 1 or 2 channels), NIST SPHERE (.sph), MP3,\n"
    "                    FLAC, a list file (.lst) or a CUE sheet (.cue/.hue). The key is made\n"
    "                    from the input's bytes and name; a list is keyed by its own text, so\n"
    "                    editing a listed audio file does not change the list's key.\n"
    "--recount           analyse again even when stored results exist (as \"Recount!\").\n"
    "--slideband-db X    slideband compression in dB (default 30, clamped to -20 ... 40);\n"
    "                    implies --recount.\n"
    "--bass-boost-db Y   bass boost in dB (default 5, clamped to 0 ... 100); implies --recount.\n"
    "--threads N         analyse with N threads (default: one per core; with --jobs, the\n"
    "                    cores divided among the jobs). The results are the same bytes\n"
    "                    whatever N is.\n"
    "--png [OUT.png]     after the analysis or load, save the note map picture as a PNG:\n"
    "                    OUT.png, or INPUT.png beside the input when no name is given.\n"
    "--goto POS          with --png: start the picture at the first column at or after POS\n"
    "                    (as the window's \"Go to Pos:\").\n"
    "--midi [OUT.mid]    after the analysis or load, track the notes of the note map and\n"
    "                    write them as a standard MIDI file (format 1: a tempo track and one\n"
    "                    note track; velocities from the note strengths). Notes are limited\n"
    "                    to the map's range, MIDI 21 ... 92 (A0 ... G#6); overtone and\n"
    "                    octave-below ghosts of the map are left out. Without a name:\n"
    "                    INPUT.mid beside the input.\n"
    "--csv [OUT.csv]     the same notes as a CSV table: onset seconds, offset seconds, MIDI\n"
    "                    note, strength (one header line). Without a name: INPUT.csv.\n"
    "--sensitivity S     note tracking sensitivity, 0 ... 1 (default 0.5); higher finds\n"
    "                    quieter notes, lower keeps only the clear ones.\n"
    "--tempo BPM         tempo written into the MIDI file (default 120, clamped to 20 ... 400);\n"
    "                    note times in seconds do not change with it.\n"
    "--help, -h          this text.\n"
    "\n"
    "Several inputs (--analyze IN1 IN2 ...): each is analysed by a `tsc --analyze INPUT`\n"
    "child process with the options above, so each starts from the initial settings as\n"
    "a separate call would. --jobs N runs N of them at once (default 1). --png, --goto,\n"
    "--midi, --csv, --sensitivity and --tempo apply to each input and write INPUT.png,\n"
    "INPUT.mid and INPUT.csv beside it (a named output file is refused).\n"
    "One line per input reports its outcome; the exit status is the worst of them.\n"
    "Jobs of different inputs may share a folder: each holds a lock on its own cache\n"
    "folder only.\n"
    "\n"
    "Progress goes to standard error as one line that updates in place on a terminal.\n"
    "Exit status: 0 when the input was loaded or its job wrote cache.wav (a CUE sheet:\n"
    "when every track was written whole) and the note files asked for were written;\n"
    "1 otherwise, with the reason as the last line (input cannot be opened, unknown or\n"
    "refused format, nothing analysed, an MP3 that cannot be opened, a cache file that\n"
    "cannot be written, the folder's lock cannot be taken, a note file that cannot be\n"
    "written); 2 for bad usage.\n";

// Accepts only a whole, finite number. Trailing text, "nan", "inf" and values that overflow to
// infinity (such as "1e400") are refused.
bool ParseNumber(const char* s, float* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v)) return false;
  *out = static_cast<float>(v);
  return true;
}

// The comparison ignores case, so "OUT.PNG" counts as a PNG name.
bool HasSuffix(const char* s, const char* suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Shows the status text on standard error while a job runs: one line,
// rewritten in place on a terminal.
class ProgressLine {
 public:
  // The polling thread is started only on a terminal. When standard error is redirected, nothing
  // is drawn, so no carriage-return lines end up in a log.
  ProgressLine() : tty_(isatty(fileno(stderr)) != 0) {
    if (tty_) thread_ = std::thread([this] { Loop(); });
  }
  ~ProgressLine() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    // Erases the last drawn status so the summary lines that follow start on a clean line. shown_
    // is read only after the join, which orders it after the loop thread's writes.
    if (tty_ && shown_) std::fprintf(stderr, "\r\033[K");
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void Loop() {
    // Polls the status version every 100 ms and redraws only when it changed. Line breaks are
    // turned into spaces so the text stays on the one rewritten line.
    unsigned long seen = StatusTextVersion();
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const unsigned long v = StatusTextVersion();
      if (v == seen) continue;
      seen = v;
      std::string t = GetStatusText();
      for (char& c : t)
        if (c == '\n' || c == '\r') c = ' ';
      while (!t.empty() && t.back() == ' ') t.pop_back();
      std::fprintf(stderr, "\r%s\033[K", t.c_str());
      std::fflush(stderr);
      shown_ = true;
    }
  }
  bool tty_;
  bool shown_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string OneLine(std::string t) {
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// By default each child re-runs the same executable through the process's own link.
std::string g_childProgram = "/proc/self/exe";

// One child `tsc --analyze INPUT` of a several-input run.
struct Child {
  size_t input = 0;
  pid_t pid = -1;
  // The pipe end is non-blocking neither way; the parent learns the child has ended when a read
  // returns 0.
  int err = -1;      // read end of the child's standard error
  std::string text;  // what it wrote there
};

// The child's command line: the input and the options that apply to each.
std::vector<std::string> ChildArguments(const CliOptions& o, const std::string& input, int threads) {
  // Children always get an explicit --threads so several of them share the cores instead of each
  // taking all of them.
  std::vector<std::string> a = {"tsc", "--analyze", input, "--threads", std::to_string(threads)};
  if (o.recount) a.push_back("--recount");
  char v[64];
  if (o.haveSlidebandDb) {
    // Nine significant digits bring a float back exactly, so the child clamps and uses the same
    // value as a direct call would.
    std::snprintf(v, sizeof v, "%.9g", o.slidebandDb);
    a.insert(a.end(), {"--slideband-db", v});
  }
  if (o.haveBassBoostDb) {
    std::snprintf(v, sizeof v, "%.9g", o.bassBoostDb);
    a.insert(a.end(), {"--bass-boost-db", v});
  }
  // Only the "beside" forms reach a child, each turned into an explicit name after its own input;
  // named outputs are refused earlier when there are several inputs.
  if (o.pngBeside) {
    a.insert(a.end(), {"--png", input + ".png"});
    if (!o.gotoText.empty()) a.insert(a.end(), {"--goto", o.gotoText});
  }
  if (o.midiBeside) a.insert(a.end(), {"--midi", input + ".mid"});
  if (o.csvBeside) a.insert(a.end(), {"--csv", input + ".csv"});
  if (o.midiBeside || o.csvBeside) {
    std::snprintf(v, sizeof v, "%.9g", o.sensitivity);
    a.insert(a.end(), {"--sensitivity", v});
    std::snprintf(v, sizeof v, "%.17g", o.tempoBpm);
    a.insert(a.end(), {"--tempo", v});
  }
  return a;
}

bool StartChild(const CliOptions& o, size_t input, int threads, Child* c) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of every spawned child. The dup2 onto descriptor 2 gives
  // the child a copy without that flag, so only its own error stream stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const std::vector<std::string> args = ChildArguments(o, o.inputs[input], threads);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its debug lines would interleave with the other children's: dropped.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, g_childProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, otherwise the read end never reaches end-of-file after the
  // child exits.
  close(fds[1]);
  if (r != 0) {
    close(fds[0]);
    return false;
  }
  c->input = input;
  c->pid = pid;
  c->err = fds[0];
  c->text.clear();
  return true;
}

// The last non-empty line of a child's standard error.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  if (end == 0) return "";
  const size_t sep = text.find_last_of("\r\n", end - 1);
  const size_t begin = sep == std::string::npos ? 0 : sep + 1;
  return text.substr(begin, end - begin);
}

int RunMany(const CliOptions& o) {
  const size_t total = o.inputs.size();
  const int jobs = o.jobs < 1 ? 1 : o.jobs;
  int threads = o.threads;
  // The cores are divided among the jobs, with at least one thread each. For example, 8 cores and
  // 3 jobs give 2 threads per child, and 2 cores and 4 jobs give 1.
  if (threads < 1) threads = AvailableCores() / jobs > 0 ? AvailableCores() / jobs : 1;
  std::vector<Child> running;
  size_t next = 0, finished = 0;
  int worst = 0;
  while (finished < total) {
    // Fills free slots in input order. A child that cannot be started counts as finished with
    // status 1, so the outer loop still ends.
    while (next < total && running.size() < static_cast<size_t>(jobs)) {
      Child c;
      if (StartChild(o, next, threads, &c)) {
        running.push_back(c);
      } else {
        ++finished;
        worst = std::max(worst, 1);
        std::fprintf(stderr, "[%zu/%zu] %s: cannot start %s: %s\n", finished, total, o.inputs[next].c_str(),
                     g_childProgram.c_str(), std::strerror(errno));
      }
      ++next;
    }
    // This happens only when every start in this pass failed. The loop then either starts the next
    // inputs or ends because finished has reached total.
    if (running.empty()) continue;
    std::vector<pollfd> fds;
    for (const Child& c : running) fds.push_back(pollfd{c.err, POLLIN, 0});
    // Blocks until some child writes or closes its end. An interrupted poll just goes round again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < running.size();) {
      Child& c = running[i];
      bool ended = false;
      if (fds[i].revents != 0) {
        char buf[4096];
        const ssize_t n = read(c.err, buf, sizeof buf);
        if (n > 0) {
          c.text.append(buf, static_cast<size_t>(n));
          // Past 64 KiB only the last 4 KiB is kept, which still holds the final line that is
          // reported.
          if (c.text.size() > 65536) c.text.erase(0, c.text.size() - 4096);
        } else if (n == 0 || errno != EINTR) {
          ended = true;
        }
      }
      if (!ended) {
        ++i;
        continue;
      }
      close(c.err);
      int status = 0;
      // Reaps the child so it leaves no zombie, retrying when interrupted.
      while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      // A child killed by a signal has no exit code and counts as 1; its report line names the
      // signal instead of its last output.
      int code = 1;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      worst = std::max(worst, code);
      ++finished;
      std::string line = LastLine(c.text);
      if (WIFSIGNALED(status)) line = "ended by signal " + std::to_string(WTERMSIG(status));
      std::fprintf(stderr, "[%zu/%zu] %s: %s%s\n", finished, total, o.inputs[c.input].c_str(),
                   code == 0 ? "" : "FAILED: ", line.c_str());
      std::fflush(stderr);
      // Both vectors are erased at the same index so fds[i] keeps matching running[i]. i is not
      // advanced because the next child now sits at i.
      fds.erase(fds.begin() + static_cast<long>(i));
      running.erase(running.begin() + static_cast<long>(i));
    }
  }
  return worst;
}

// Only sets the stop request; the job notices it at its next block.
void StopOnSignal(int) { Requests().stopJob.store(1); }

}  // namespace

const char* CliHelpText() { return kHelp; }

void SetCliChildProgram(const std::string& path) { g_childProgram = path; }

// Returns -1 when there are no arguments (the window is opened), 0 when the arguments parse, and 2
// with a message for bad usage.
int ParseCli(int argc, char** argv, CliOptions* out, std::string* message) {
  *out = CliOptions{};
  message->clear();
  if (argc <= 1) return -1;
  bool analyze = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    auto needValue = [&](const char* opt) {
      *message = std::string(opt) + " needs a value";
      return 2;
    };
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      out->help = true;
    } else if (std::strcmp(a, "--analyze") == 0) {
      if (!hasValue) return needValue(a);
      out->inputs.push_back(argv[++i]);
      analyze = true;
    } else if (std::strncmp(a, "--analyze=", 10) == 0) {
      out->inputs.push_back(a + 10);
      analyze = true;
    } else if (std::strcmp(a, "--threads") == 0 || std::strcmp(a, "--jobs") == 0) {
      if (!hasValue) return needValue(a);
      char* end = nullptr;
      const long v = std::strtol(argv[i + 1], &end, 10);
      // The third character tells the two options apart: --threads is bounded by kMaxEngineThreads
      // and --jobs by 1024.
      const long most = a[2] == 't' ? kMaxEngineThreads : 1024;
      if (end == argv[i + 1] || *end != '\0' || v < 1 || v > most) {
        *message = std::string(a) + ": not a count from 1 to " + std::to_string(most) + ": " + argv[i + 1];
        return 2;
      }
      ++i;
      (a[2] == 't' ? out->threads : out->jobs) = static_cast<int>(v);
    } else if (std::strcmp(a, "--recount") == 0) {
      out->recount = true;
    } else if (std::strcmp(a, "--slideband-db") == 0 || std::strcmp(a, "--bass-boost-db") == 0) {
      if (!hasValue) return needValue(a);
      float v;
      if (!ParseNumber(argv[i + 1], &v)) {
        *message = std::string(a) + ": not a number: " + argv[i + 1];
        return 2;
      }
      ++i;
      if (a[2] == 's') {
        out->haveSlidebandDb = true;
        out->slidebandDb = Clamp(v, kSlidebandDbMin, kSlidebandDbMax);
      } else {
        out->haveBassBoostDb = true;
        out->bassBoostDb = Clamp(v, kBassBoostDbMin, kBassBoostDbMax);
      }
      // A changed setting makes stored results unusable, so analysis is forced.
      out->recount = true;
    } else if (std::strcmp(a, "--png") == 0) {
      // A following name ending in ".png" is the picture's file; otherwise
      // each input gets INPUT.png beside it.
      if (hasValue && std::strncmp(argv[i + 1], "--", 2) != 0 && HasSuffix(argv[i + 1], ".png")) {
        out->pngPath = argv[++i];
      } else {
        out->pngBeside = true;
      }
    } else if (std::strcmp(a, "--midi") == 0 || std::strcmp(a, "--csv") == 0) {
      // The same for the note files: OUT.mid / OUT.csv, or INPUT.mid / INPUT.csv.
      const bool midi = a[2] == 'm';
      if (hasValue && std::strncmp(argv[i + 1], "--", 2) != 0 &&
          HasSuffix(argv[i + 1], midi ? ".mid" : ".csv")) {
        (midi ? out->midiPath : out->csvPath) = argv[++i];
      } else {
        (midi ? out->midiBeside : out->csvBeside) = true;
      }
    } else if (std::strcmp(a, "--sensitivity") == 0 || std::strcmp(a, "--tempo") == 0) {
      if (!hasValue) return needValue(a);
      float v;
      if (!ParseNumber(argv[i + 1], &v)) {
        *message = std::string(a) + ": not a number: " + argv[i + 1];
        return 2;
      }
      ++i;
      if (a[2] == 's')
        out->sensitivity = Clamp(v, 0.0f, 1.0f);
      else
        out->tempoBpm = Clamp(v, static_cast<float>(kMinTempoBpm), static_cast<float>(kMaxTempoBpm));
    } else if (std::strcmp(a, "--goto") == 0) {
      if (!hasValue) return needValue(a);
      out->gotoText = argv[++i];
    } else if (analyze && std::strncmp(a, "--", 2) != 0) {
      out->inputs.push_back(a);  // a further input
    } else {
      *message = std::string("unknown argument: ") + a;
      return 2;
    }
  }
  // --help succeeds even without an input.
  if (out->help) return 0;
  if (out->inputs.empty() || out->inputs[0].empty()) {
    *message = "--analyze INPUT is required";
    return 2;
  }
  out->analyzeInput = out->inputs[0];
  // --goto needs a picture, named or beside the input.
  if (!out->gotoText.empty() && out->pngPath.empty() && !out->pngBeside) {
    *message = "--goto is used with --png";
    return 2;
  }
  if (out->inputs.size() > 1) {
    const std::pair<const std::string*, const char*> named[] = {
        {&out->pngPath, "--png"}, {&out->midiPath, "--midi"}, {&out->csvPath, "--csv"}};
    for (const auto& n : named) {
      if (n.first->empty()) continue;
      *message = std::string(n.second) + " " + *n.first +
                 ": with several inputs each file is named after its input (give " + n.second + " alone)";
      return 2;
    }
  } else {
    // With one input the "beside" forms are resolved here into concrete names.
    if (out->pngBeside) out->pngPath = out->inputs[0] + ".png";
    if (out->midiBeside) out->midiPath = out->inputs[0] + ".mid";
    if (out->csvBeside) out->csvPath = out->inputs[0] + ".csv";
  }
  return 0;
}

// The MIDI file is written before the CSV, so a failed MIDI write returns 1 and leaves the CSV
// unwritten.
int ExportNotes(const std::string& cacheFolder, const CliOptions& options) {
  NoteTrackSettings settings;
  settings.sensitivity = options.sensitivity;
  std::vector<TrackedNote> notes;
  if (TrackNotesInCache(cacheFolder, settings, &notes) == 0) {
    std::fprintf(stderr, "no note map in %s\n", cacheFolder.c_str());
    return 1;
  }
  if (!options.midiPath.empty() && WriteMidiFile(options.midiPath, notes, options.tempoBpm) != 0) {
    std::fprintf(stderr, "could not write %s\n", options.midiPath.c_str());
    return 1;
  }
  if (!options.csvPath.empty() && WriteNotesCsv(options.csvPath, notes) != 0) {
    std::fprintf(stderr, "could not write %s\n", options.csvPath.c_str());
    return 1;
  }
  std::fprintf(stderr, "%zu note(s) written\n", notes.size());
  return 0;
}

int RunAnalyze(const CliOptions& options, JobResult* jobResult) {
  if (options.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (options.inputs.size() > 1) return RunMany(options);
  // Without --threads the analysis uses one thread per available core.
  GlobalEngineOptions().analysisThreads.store(options.threads > 0 ? options.threads : AvailableCores());
  DialogSettings settings;
  if (options.haveSlidebandDb) settings.slidebandDb = options.slidebandDb;
  if (options.haveBassBoostDb) settings.bassBoostDb = options.bassBoostDb;
  const std::string& input = options.analyzeInput;
  const bool wantNotes = !options.midiPath.empty() || !options.csvPath.empty();

  Requests().openAttemptGuard.store(0);
  // --recount removes the stored result first, so OpenInput cannot load it.
  if (options.recount) DeleteCachedResult(input);
  const int opened = OpenInput(input, settings, options.recount);
  if (opened == kOpenLoaded) {
    std::fprintf(stderr, "loaded %s from %s\n", input.c_str(), CurrentCacheFolder().c_str());
    return wantNotes ? ExportNotes(CurrentCacheFolder(), options) : 0;
  }
  // Any outcome other than a queued job is a failure, and its reason is whatever the status text
  // holds.
  if (opened != kOpenJobRequested) {
    std::fprintf(stderr, "%s\n", OneLine(GetStatusText()).c_str());
    return 1;
  }

  bool ok = false;
  JobResult last;
  {
    // Ctrl-C or a termination request stops the job at the next block, so it
    // ends through its own clean-up (no temporary file, no finished mark); a
    // second one ends the process at once.
    struct sigaction stop {};
    stop.sa_handler = StopOnSignal;
    // SA_RESETHAND restores the default action after the first signal, so a second Ctrl-C ends the
    // process at once.
    stop.sa_flags = SA_RESETHAND;
    sigemptyset(&stop.sa_mask);
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &stop, &oldInt);
    sigaction(SIGTERM, &stop, &oldTerm);
    // The progress line lives only for this scope; its destructor joins its thread and clears the
    // line before the summary is printed.
    ProgressLine progress;
    JobRequest req;
    // Every queued request is run in turn; success is decided by the last one.
    while (TakeJobRequest(&req)) {
      last = RunJobList(req);
      if (jobResult != nullptr) *jobResult = last;
      ok = last.succeeded;
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }
  std::fflush(stdout);
  if (!ok) {
    // The job's own error is preferred, with the status text used when the job gave none.
    std::string why = last.error.empty() ? OneLine(GetStatusText()) : OneLine(last.error);
    std::fprintf(stderr, "\nfailed: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "\n%s\n", OneLine(last.status).c_str());
  // The summary line carries what went wrong on the way (damaged MP3 frames).
  // It is made from the job's own figures: reading back what the job just
  // wrote would make the memory grow with the input's length.
  const std::string note = last.warning.empty() ? std::string() : " (" + OneLine(last.warning) + ")";
  // Another run finished the same input meanwhile, so its stored results are used as if they had
  // been loaded.
  if (last.loadedFinished) {
    std::fprintf(stderr, "loaded %s from %s (finished by another run)\n", input.c_str(),
                 last.cacheFolder.c_str());
    if (wantNotes) return ExportNotes(last.cacheFolder, options);
  } else if (last.cacheWritten) {
    std::fprintf(stderr, "analysed %s into %s%s\n", input.c_str(), last.cacheFolder.c_str(), note.c_str());
    if (wantNotes) return ExportNotes(last.cacheFolder, options);
  } else {
    // No single cache folder was written (several tracks, for example a CUE sheet), so there is no
    // one note map to export from.
    std::fprintf(stderr, "wrote %d track(s) from %s%s\n", last.cacheFilesWritten, input.c_str(),
                 note.c_str());
    if (wantNotes) {
      std::fprintf(stderr, "--midi/--csv: analyse one track of %s at a time\n", input.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace tsc
