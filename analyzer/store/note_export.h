// Writers for tracked notes: a standard MIDI file and a CSV table.
//
// MIDI: format 1, 480 ticks per quarter note, two tracks: a tempo track (the
// tempo and a 4/4 time signature) and one note track on channel 1 (note-on
// with the note's velocity, note-off with velocity 0x40). Seconds become
// ticks at the given tempo; at equal ticks note-offs come before note-ons.
// CSV: a header line "onset_s,offset_s,midi_note,strength", then one line per
// note, in the order given.
//
// Threads: any thread but the audio thread; allocates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/store/note_tracker.h"

namespace tsc {

constexpr int kMidiTicksPerQuarter = 480;
constexpr double kDefaultTempoBpm = 120.0;
constexpr double kMinTempoBpm = 20.0;
constexpr double kMaxTempoBpm = 400.0;

// The bytes of the MIDI file. The tempo is clamped to 20 ... 400 BPM; notes
// outside MIDI 0 ... 127 or with offset <= onset keep at least one tick.
std::vector<uint8_t> MidiFileBytes(const std::vector<TrackedNote>& notes, double tempoBpm);

// The CSV text.
std::string NotesCsvText(const std::vector<TrackedNote>& notes);

// Write the file under a temporary name and rename it into place. Return 0,
// or -1 when the file cannot be written (nothing is left at path then).
int WriteMidiFile(const std::string& path, const std::vector<TrackedNote>& notes, double tempoBpm);
int WriteNotesCsv(const std::string& path, const std::vector<TrackedNote>& notes);

}  // namespace tsc
