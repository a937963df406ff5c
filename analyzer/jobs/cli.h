// Command line of tsc: headless analysis of one input or of many.
//
//   tsc --analyze INPUT... [--recount] [--slideband-db X] [--bass-boost-db Y]
//       [--threads N] [--jobs N] [--png [OUT.png] [--goto POS]]
//       [--midi [OUT.mid]] [--csv [OUT.csv]] [--sensitivity S] [--tempo BPM]
//
// ParseCli is called first by main; in command-line mode main calls
// RunAnalyze (and the PNG export when pngPath is set) without a window.
// Several inputs run as one child process each (`tsc --analyze INPUT` with
// the same options), N at a time.
#pragma once

#include <string>
#include <vector>

namespace tsc {

struct JobResult;

struct CliOptions {
  std::string analyzeInput;         // --analyze INPUT (the first input)
  std::vector<std::string> inputs;  // every input, in order
  int threads = 0;                  // --threads N (0: the default, cores / jobs)
  int jobs = 1;                     // --jobs N: inputs analysed at once
  bool pngBeside = false;           // --png without a name: INPUT.png beside each input
  bool midiBeside = false;          // --midi without a name: INPUT.mid
  bool csvBeside = false;           // --csv without a name: INPUT.csv
  bool recount = false;         // --recount (also implied by the two overrides)
  bool haveSlidebandDb = false;
  float slidebandDb = 30.0f;    // --slideband-db X, clamped to -20 ... 40
  bool haveBassBoostDb = false;
  float bassBoostDb = 5.0f;     // --bass-boost-db Y, clamped to 0 ... 100
  bool help = false;            // --help / -h
  std::string pngPath;          // --png OUT.png (one input; executed by the PNG export)
  std::string gotoText;         // --goto POS (parsed as text; used with --png)
  std::string midiPath;         // --midi OUT.mid: the tracked notes as a MIDI file
  std::string csvPath;          // --csv OUT.csv: the tracked notes as a CSV table
  float sensitivity = 0.5f;     // --sensitivity S, clamped to 0 ... 1
  double tempoBpm = 120.0;      // --tempo BPM, clamped to 20 ... 400
};

// Returns 0 for command-line mode (*out filled; --help alone also gives 0
// with out->help set), -1 when there are no command-line arguments (the
// window starts), 2 for bad usage (*message says why).
int ParseCli(int argc, char** argv, CliOptions* out, std::string* message);

// Runs the analysis (or the load) of out.analyzeInput in the current
// directory; prints --help when asked; then writes the notes when --midi or
// --csv asks. Returns the exit status: 0 when the input was loaded or its job
// wrote "cache.wav" (a CUE sheet: at least one track written) and the note
// files were written, 1 otherwise (the reason on standard error). With
// several inputs it runs one child process per input and returns the worst
// of their statuses. `jobResult`, when given, receives the outcome of the
// job it ran (untouched when none ran).
int RunAnalyze(const CliOptions& options, JobResult* jobResult = nullptr);

// Tracks the notes of the map in cacheFolder and writes the files options
// name (--midi, --csv). Returns 0, or 1 with the reason on standard error.
int ExportNotes(const std::string& cacheFolder, const CliOptions& options);

// The program started for each input of a several-input run (default
// "/proc/self/exe"; tests point it at the built tsc).
void SetCliChildProgram(const std::string& path);

// The --help text.
const char* CliHelpText();

}  // namespace tsc
