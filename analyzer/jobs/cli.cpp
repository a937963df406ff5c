#include "analyzer/jobs/cli.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "analyzer/audio/playback.h"
#include "analyzer/dsp/status_text.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/note_export.h"
#include "analyzer/store/note_tracker.h"

namespace tsc {
namespace {

const char kHelp[] =
    "usage: tsc                      open the analyzer window\n"
    "       tsc --analyze INPUT [--recount] [--slideband-db X] [--bass-boost-db Y]\n"
    "                           [--png OUT.png [--goto POS]]\n"
    "                           [--midi OUT.mid] [--csv OUT.csv] [--sensitivity S] [--tempo BPM]\n"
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
    "--png OUT.png       after the analysis or load, save the note map picture as a PNG.\n"
    "--goto POS          with --png: start the picture at the first column at or after POS\n"
    "                    (as the window's \"Go to Pos:\").\n"
    "--midi OUT.mid      after the analysis or load, track the notes of the note map and\n"
    "                    write them as a standard MIDI file (format 1: a tempo track and one\n"
    "                    note track; velocities from the note strengths). Notes are limited\n"
    "                    to the map's range, MIDI 21 ... 92 (A0 ... G#6); overtone and\n"
    "                    octave-below ghosts of the map are left out.\n"
    "--csv OUT.csv       the same notes as a CSV table: onset seconds, offset seconds, MIDI\n"
    "                    note, strength (one header line).\n"
    "--sensitivity S     note tracking sensitivity, 0 ... 1 (default 0.5); higher finds\n"
    "                    quieter notes, lower keeps only the clear ones.\n"
    "--tempo BPM         tempo written into the MIDI file (default 120, clamped to 20 ... 400);\n"
    "                    note times in seconds do not change with it.\n"
    "--help, -h          this text.\n"
    "\n"
    "Progress goes to standard error as one line that updates in place on a terminal.\n"
    "Exit status: 0 when the input was loaded or its job wrote cache.wav (a CUE sheet:\n"
    "when every track was written whole) and the note files asked for were written;\n"
    "1 otherwise, with the reason as the last line (input cannot be opened, unknown or\n"
    "refused format, nothing analysed, an MP3 that cannot be opened, a cache file that\n"
    "cannot be written, the folder's lock cannot be taken, a note file that cannot be\n"
    "written); 2 for bad usage.\n";

bool ParseNumber(const char* s, float* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v)) return false;
  *out = static_cast<float>(v);
  return true;
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Shows the status text on standard error while a job runs: one line,
// rewritten in place on a terminal.
class ProgressLine {
 public:
  ProgressLine() : tty_(isatty(fileno(stderr)) != 0) {
    if (tty_) thread_ = std::thread([this] { Loop(); });
  }
  ~ProgressLine() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    if (tty_ && shown_) std::fprintf(stderr, "\r\033[K");
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void Loop() {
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

void StopOnSignal(int) { Requests().stopJob.store(1); }

// Loads the stored results after a job, as the dialog's reload does.
void ReloadAnalysedInput(const std::string& cacheFolder) {
  LoadedInput in;
  if (LoadCachedInput(cacheFolder, &in) == 0) InstallLoadedInput(in);
}

}  // namespace

const char* CliHelpText() { return kHelp; }

int ParseCli(int argc, char** argv, CliOptions* out, std::string* message) {
  *out = CliOptions{};
  message->clear();
  if (argc <= 1) return -1;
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
      out->analyzeInput = argv[++i];
    } else if (std::strncmp(a, "--analyze=", 10) == 0) {
      out->analyzeInput = a + 10;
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
      out->recount = true;
    } else if (std::strcmp(a, "--png") == 0) {
      if (!hasValue) return needValue(a);
      out->pngPath = argv[++i];
    } else if (std::strcmp(a, "--midi") == 0 || std::strcmp(a, "--csv") == 0) {
      if (!hasValue) return needValue(a);
      (a[2] == 'm' ? out->midiPath : out->csvPath) = argv[++i];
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
    } else {
      *message = std::string("unknown argument: ") + a;
      return 2;
    }
  }
  if (out->help) return 0;
  if (out->analyzeInput.empty()) {
    *message = "--analyze INPUT is required";
    return 2;
  }
  if (!out->gotoText.empty() && out->pngPath.empty()) {
    *message = "--goto is used with --png";
    return 2;
  }
  return 0;
}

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

int RunAnalyze(const CliOptions& options) {
  if (options.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  DialogSettings settings;
  if (options.haveSlidebandDb) settings.slidebandDb = options.slidebandDb;
  if (options.haveBassBoostDb) settings.bassBoostDb = options.bassBoostDb;
  const std::string& input = options.analyzeInput;
  const bool wantNotes = !options.midiPath.empty() || !options.csvPath.empty();

  Requests().openAttemptGuard.store(0);
  if (options.recount) DeleteCachedResult(input);
  const int opened = OpenInput(input, settings, options.recount);
  if (opened == kOpenLoaded) {
    std::fprintf(stderr, "loaded %s from %s\n", input.c_str(), CurrentCacheFolder().c_str());
    return wantNotes ? ExportNotes(CurrentCacheFolder(), options) : 0;
  }
  if (opened != kOpenJobRequested) {
    std::fprintf(stderr, "%s\n", OneLine(GetStatusText()).c_str());
    return 1;
  }

  bool ok = false;
  LastJobResult last;
  {
    // Ctrl-C or a termination request stops the job at the next block, so it
    // ends through its own clean-up (no temporary file, no finished mark); a
    // second one ends the process at once.
    struct sigaction stop {};
    stop.sa_handler = StopOnSignal;
    stop.sa_flags = SA_RESETHAND;
    sigemptyset(&stop.sa_mask);
    struct sigaction oldInt {}, oldTerm {};
    sigaction(SIGINT, &stop, &oldInt);
    sigaction(SIGTERM, &stop, &oldTerm);
    ProgressLine progress;
    JobRequest req;
    while (TakeJobRequest(&req)) {
      RunJobList(req);
      last = GetLastJobResult();
      ok = last.succeeded;
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }
  std::fflush(stdout);
  if (!ok) {
    std::string why = last.error.empty() ? OneLine(GetStatusText()) : OneLine(last.error);
    std::fprintf(stderr, "\nfailed: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "\n%s\n", OneLine(last.status).c_str());
  // The summary line carries what went wrong on the way (damaged MP3 frames).
  const std::string note = last.warning.empty() ? std::string() : " (" + OneLine(last.warning) + ")";
  if (last.loadedFinished) {
    ReloadAnalysedInput(last.cacheFolder);
    std::fprintf(stderr, "loaded %s from %s (finished by another run)\n", input.c_str(),
                 last.cacheFolder.c_str());
    if (wantNotes) return ExportNotes(last.cacheFolder, options);
  } else if (last.cacheWritten) {
    ReloadAnalysedInput(last.cacheFolder);
    std::fprintf(stderr, "analysed %s into %s%s\n", input.c_str(), last.cacheFolder.c_str(), note.c_str());
    if (wantNotes) return ExportNotes(last.cacheFolder, options);
  } else {
    std::fprintf(stderr, "wrote %d track(s) from %s%s\n", last.cacheFilesWritten, input.c_str(), note.c_str());
    if (wantNotes) {
      std::fprintf(stderr, "--midi/--csv: analyse one track of %s at a time\n", input.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace tsc
