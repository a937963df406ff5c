// Note tracker: turns an analysed note map (720 cells per column, ten per
// semitone from A0, one column every 256 samples at 44100 Hz) into notes with
// onset, offset, MIDI pitch and strength. It reads the map and nothing else,
// so it works on any analysed input.
//
// Per column:
//   1. peak picking: each semitone s (MIDI 21 + s, s = 0 ... 71) owns the ten
//      cells 10s-5 ... 10s+4; its value is the largest of them when that cell
//      is a local maximum of the column, else 0;
//   2. ghost suppression, strongest candidate first: the map lights, beside a
//      note, cells at its subharmonics (an octave, a twelfth, two octaves ...
//      below) and, more weakly, at its overtones. A candidate is kept only
//      when it stands out above what the notes already kept explain
//      (ghostMargin x the sum of kGhostProfile weights). On top, a candidate
//      an octave below a stronger kept note is an octave-below ghost unless
//      its own third harmonic (19 semitones up) is lit. A low note that
//      shows weaker than its octave, but with its twelfth lit, is ranked at
//      its octave's strength and explains both;
//   3. per semitone a note starts when a kept candidate reaches the onset
//      threshold and ends after more than gapColumns columns below the
//      (lower) offset threshold; notes shorter than minLengthSeconds are
//      dropped.
// Times are shifted back by the map's lag (separate settings for onsets and
// offsets).
//
// Thresholds are fractions of the map's reference level (the 95th percentile
// of the column maxima of non-silent columns), so the result does not depend
// on the recording's level. Sensitivity 0 ... 1 (default 0.5) scales them:
// each step of 0.25 up halves the thresholds.
//
// Threads: any thread but the audio thread; allocates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsc {

constexpr int kTrackFirstMidi = 21;                                    // A0, the map's lowest semitone
constexpr int kTrackLastMidi = 92;                                     // G#6, its highest
constexpr int kTrackSemitones = kTrackLastMidi - kTrackFirstMidi + 1;  // 72
constexpr double kMapColumnSeconds = 256.0 / 44100.0;

struct TrackedNote {
  double onset = 0.0;     // seconds
  double offset = 0.0;    // seconds, > onset
  int midi = 0;           // 21 ... 92
  float strength = 0.0f;  // mean map strength over the note's columns
  int velocity = 0;       // 1 ... 127, from the strength relative to the reference level
};

// Defaults: frozen after tuning on two rendered pieces (a flute melody and a
// piano with chords) by bench/bench_notes.py.
struct NoteTrackSettings {
  float sensitivity = 0.5f;        // 0 ... 1; higher finds quieter notes
  float onsetFraction = 0.158f;    // onset threshold / reference level at sensitivity 0.5
  float offsetRatio = 0.5f;        // offset threshold / onset threshold (hysteresis)
  float columnFraction = 0.12f;    // a candidate needs this fraction of its column's maximum
  float ghostMargin = 1.8f;        // a candidate must exceed its explained ghost level by this factor
  bool ghostSum = true;            // ghost levels of several kept notes add up (else the largest counts)
  float harmonicFraction = 0.15f;  // third harmonic needed by a note an octave below a stronger one
  float lowNoteHarmonic = 0.0f;  // twelfth / octave that marks a low note weaker than its overtones (0: off)
  float lowNoteFloor = 0.2f;     // such a note needs at least this fraction of its octave
  float lowNoteOvertone = 1.2f;  // weight of its octave, twelfth and double octave as its ghosts
  int gapColumns = 2;            // columns below the offset threshold a note survives
  double minLengthSeconds = 0.12;   // shorter notes (in map columns, before the lag shift) are dropped
  double onsetDelaySeconds = 0.06;  // the map's lag at a note's start, taken off onsets
  double offsetDelaySeconds = 0.0;  // its lag at a note's end, taken off offsets
};

// Columns of a map: read(ctx, c, out) fills 1024 floats of column c
// (0 <= c < columnCount); cells 0 ... 719 are used.
struct NoteMapReader {
  void (*read)(void* ctx, int64_t column, float* out) = nullptr;
  void* ctx = nullptr;
  int64_t columnCount = 0;
};

// Weight of the ghost a note at semitone p lights at semitone p + d, as a
// fraction of the note's own peak (measured on harmonic tones): the listed
// subharmonics and overtones; 0 elsewhere.
float GhostWeight(int d);

// Tracks the whole map (two passes: reference level, then notes). Notes come
// sorted by onset, then pitch. Returns the reference level (0 for a silent
// or empty map, with no notes).
float TrackNotes(const NoteMapReader& map, const NoteTrackSettings& settings, std::vector<TrackedNote>* out);

// Tracks the note map stored in a cache folder (its tiles). Returns the
// number of columns read (0 when the folder holds no tiles).
int64_t TrackNotesInCache(const std::string& cacheFolder, const NoteTrackSettings& settings,
                          std::vector<TrackedNote>* out);

// Columns the tiles of a cache folder hold (full tiles plus the last one's).
int64_t CountMapColumns(const std::string& cacheFolder);

}  // namespace tsc
