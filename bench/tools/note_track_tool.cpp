// tsc-note-track: runs the note tracker on the map of one cache folder with
// settings from the command line and writes the notes as CSV. The note
// benchmark (bench/bench_notes.py) tunes and scores the tracker with it
// without analysing its pieces again.
//
//   tsc-note-track CACHE_FOLDER OUT.csv [name=value ...]
//
// Names: sensitivity, onsetFraction, offsetRatio, columnFraction,
// ghostMargin, ghostSum, harmonicFraction, lowNoteHarmonic, lowNoteFloor,
// lowNoteOvertone, gapColumns, minLengthSeconds,
// onsetDelaySeconds, offsetDelaySeconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyzer/store/note_export.h"
#include "analyzer/store/note_tracker.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tsc-note-track CACHE_FOLDER OUT.csv [name=value ...]\n");
    return 2;
  }
  tsc::NoteTrackSettings s;
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) {
      std::fprintf(stderr, "not name=value: %s\n", argv[i]);
      return 2;
    }
    const std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
    const double v = std::atof(eq + 1);
    if (name == "sensitivity")
      s.sensitivity = static_cast<float>(v);
    else if (name == "onsetFraction")
      s.onsetFraction = static_cast<float>(v);
    else if (name == "offsetRatio")
      s.offsetRatio = static_cast<float>(v);
    else if (name == "columnFraction")
      s.columnFraction = static_cast<float>(v);
    else if (name == "ghostMargin")
      s.ghostMargin = static_cast<float>(v);
    else if (name == "harmonicFraction")
      s.harmonicFraction = static_cast<float>(v);
    else if (name == "ghostSum")
      s.ghostSum = v != 0.0;
    else if (name == "lowNoteHarmonic")
      s.lowNoteHarmonic = static_cast<float>(v);
    else if (name == "lowNoteFloor")
      s.lowNoteFloor = static_cast<float>(v);
    else if (name == "lowNoteOvertone")
      s.lowNoteOvertone = static_cast<float>(v);
    else if (name == "gapColumns")
      s.gapColumns = static_cast<int>(v);
    else if (name == "minLengthSeconds")
      s.minLengthSeconds = v;
    else if (name == "onsetDelaySeconds")
      s.onsetDelaySeconds = v;
    else if (name == "offsetDelaySeconds")
      s.offsetDelaySeconds = v;
    else {
      std::fprintf(stderr, "unknown setting: %s\n", name.c_str());
      return 2;
    }
  }
  std::vector<tsc::TrackedNote> notes;
  if (tsc::TrackNotesInCache(argv[1], s, &notes) == 0) {
    std::fprintf(stderr, "no note map in %s\n", argv[1]);
    return 1;
  }
  return tsc::WriteNotesCsv(argv[2], notes) == 0 ? 0 : 1;
}
