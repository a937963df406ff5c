// Note tracking on synthetic note maps, and the MIDI and CSV writers on tiny
// known note lists.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/store/note_export.h"
#include "analyzer/store/note_tracker.h"
#include "tests/common/test_util.h"
#include "tests/notes/midi_reader.h"

namespace tsc {
namespace {

// A note map in memory: columns of 1024 floats.
struct SyntheticMap {
  explicit SyntheticMap(int columns) : cells(static_cast<size_t>(columns) * 1024, 0.0f), count(columns) {}
  // A peak of height v at semitone s (cell 10s, sloping over two cells each
  // side, as the map draws a tone) in columns [c0, c1).
  void Peak(int s, float v, int c0, int c1) {
    const float shape[5] = {0.3f, 0.6f, 1.0f, 0.6f, 0.3f};
    for (int c = c0; c < c1; ++c)
      for (int k = -2; k <= 2; ++k) {
        const int cell = 10 * s + k;
        if (cell >= 0 && cell < 720) {
          float& x = cells[static_cast<size_t>(c) * 1024 + cell];
          x = std::max(x, v * shape[k + 2]);
        }
      }
  }
  // A tone the way the map shows it: its own peak and its overtones
  // (octave, twelfth).
  void Tone(int s, float v, int c0, int c1) {
    Peak(s, v, c0, c1);
    if (s + 12 < 72) Peak(s + 12, 0.35f * v, c0, c1);
    if (s + 19 < 72) Peak(s + 19, 0.16f * v, c0, c1);
  }
  NoteMapReader Reader() {
    NoteMapReader r;
    r.read = [](void* ctx, int64_t c, float* out) {
      const SyntheticMap* m = static_cast<const SyntheticMap*>(ctx);
      std::copy_n(m->cells.begin() + c * 1024, 1024, out);
    };
    r.ctx = this;
    r.columnCount = count;
    return r;
  }
  std::vector<float> cells;
  int count;
};

std::vector<TrackedNote> Track(SyntheticMap& map, NoteTrackSettings s = {}) {
  std::vector<TrackedNote> notes;
  TrackNotes(map.Reader(), s, &notes);
  return notes;
}

std::vector<int> Pitches(const std::vector<TrackedNote>& notes) {
  std::vector<int> p;
  for (const TrackedNote& n : notes) p.push_back(n.midi);
  return p;
}

TEST(NoteTracker, SingleToneWithOvertonesAndAPlantedOctaveBelowGhost) {
  SyntheticMap map(300);
  const int s = 48;  // MIDI 69, A4
  map.Tone(s, 3.0f, 50, 250);
  map.Peak(s - 12, 0.66f * 3.0f, 50, 250);  // the subharmonic the map lights
  map.Peak(s - 19, 0.40f * 3.0f, 50, 250);
  const std::vector<TrackedNote> notes = Track(map);
  ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(Pitches(notes));
  const NoteTrackSettings d;
  EXPECT_EQ(notes[0].midi, 69);
  EXPECT_NEAR(notes[0].onset, 50 * kMapColumnSeconds - d.onsetDelaySeconds, 1e-9);
  EXPECT_NEAR(notes[0].offset, 250 * kMapColumnSeconds - d.offsetDelaySeconds, 1e-9);
  EXPECT_NEAR(notes[0].strength, 3.0f, 1e-5);
  EXPECT_EQ(notes[0].velocity, 127);  // the strongest thing in the map
}

TEST(NoteTracker, OctaveBelowIsAGhostOnlyWithoutItsOwnHarmonics) {
  // A lower octave stronger than the ghost profile explains (a smaller
  // margin than the default lets it past the profile); only its own harmonics
  // tell a real note from a ghost.
  NoteTrackSettings st;
  st.ghostMargin = 1.0f;
  SyntheticMap ghost(200);
  ghost.Tone(40, 2.0f, 20, 180);
  ghost.Peak(28, 1.8f, 20, 180);
  EXPECT_EQ(Pitches(Track(ghost, st)), std::vector<int>{61});
  // The same with the lower note's own twelfth lit: a real note an octave
  // below (as a bass doubling the melody).
  SyntheticMap real(200);
  real.Tone(40, 2.0f, 20, 180);
  real.Peak(28, 1.8f, 20, 180);
  real.Peak(28 + 19, 0.5f, 20, 180);
  EXPECT_EQ(Pitches(Track(real, st)), (std::vector<int>{49, 61}));
  // With the default margin the map's strong octave-below ghosts win: such a
  // doubling is read as one note.
  EXPECT_EQ(Pitches(Track(real)), std::vector<int>{61});
}

TEST(NoteTracker, LowNoteWeakerThanItsOvertones) {
  // A bass note the map shows weaker than its octave and twelfth: with the
  // low-note rule on, it is the note and the two are its overtones.
  SyntheticMap map(200);
  map.Peak(10, 0.6f, 20, 180);
  map.Peak(22, 1.0f, 20, 180);
  map.Peak(29, 0.8f, 20, 180);
  NoteTrackSettings st;
  st.lowNoteHarmonic = 0.5f;
  EXPECT_EQ(Pitches(Track(map, st)), std::vector<int>{31});
  EXPECT_NE(Pitches(Track(map)), std::vector<int>{31});
}

TEST(NoteTracker, ChordKeepsItsVoicesAndDropsTheirOvertones) {
  SyntheticMap map(200);
  for (int s : {39, 43, 46}) map.Tone(s, 1.0f, 30, 170);  // C4 E4 G4
  const std::vector<TrackedNote> notes = Track(map);
  EXPECT_EQ(Pitches(notes), (std::vector<int>{60, 64, 67}));
  for (const TrackedNote& n : notes) EXPECT_NEAR(n.onset, notes[0].onset, 1e-9);
}

TEST(NoteTracker, LengthGapsAndSensitivity) {
  const NoteTrackSettings d;
  const int minColumns = static_cast<int>(std::ceil(d.minLengthSeconds / kMapColumnSeconds));
  SyntheticMap map(700);
  map.Tone(30, 2.0f, 10, 10 + minColumns - 1);  // too short: dropped
  map.Tone(35, 2.0f, 100, 100 + minColumns);    // just long enough
  // A one-column dropout is bridged; a gap longer than gapColumns splits.
  map.Tone(20, 2.0f, 200, 260);
  map.Tone(20, 2.0f, 261, 320);
  map.Tone(25, 2.0f, 400, 450);
  map.Tone(25, 2.0f, 450 + d.gapColumns + 1, 500);
  // A quiet note (a tenth of the reference), alone in its columns.
  map.Tone(45, 0.2f, 560, 660);

  std::vector<TrackedNote> notes = Track(map);
  EXPECT_EQ(Pitches(notes), (std::vector<int>{56, 41, 46, 46}));
  NoteTrackSettings keen;
  keen.sensitivity = 0.9f;
  notes = Track(map, keen);
  EXPECT_EQ(Pitches(notes), (std::vector<int>{56, 41, 46, 46, 66}));
  NoteTrackSettings strict;
  strict.sensitivity = 0.0f;
  EXPECT_EQ(Pitches(Track(map, strict)), (std::vector<int>{56, 41, 46, 46}));
}

TEST(NoteTracker, SilentAndHostileMaps) {
  SyntheticMap silent(50);
  std::vector<TrackedNote> notes;
  EXPECT_EQ(TrackNotes(silent.Reader(), {}, &notes), 0.0f);
  EXPECT_TRUE(notes.empty());
  NoteMapReader none;
  EXPECT_EQ(TrackNotes(none, {}, &notes), 0.0f);
  // NaN and infinite cells are ignored, not tracked.
  SyntheticMap bad(100);
  bad.Tone(30, 1.0f, 10, 90);
  for (int c = 0; c < 100; ++c) {
    bad.cells[c * 1024 + 600] = NAN;
    bad.cells[c * 1024 + 200] = INFINITY;
  }
  EXPECT_EQ(Pitches(Track(bad)), std::vector<int>{51});
  // The edges of the range: A0 and G#6.
  SyntheticMap edges(100);
  edges.Peak(0, 1.0f, 10, 90);
  edges.Peak(71, 1.0f, 10, 90);
  EXPECT_EQ(Pitches(Track(edges)), (std::vector<int>{kTrackFirstMidi, kTrackLastMidi}));
}

TEST(NoteTracker, ReadsTheTilesOfACacheFolder) {
  test::ScopedTempDir tmp;
  SyntheticMap map(700);  // two tiles, the second partial
  map.Tone(30, 1.0f, 600, 680);
  std::vector<float> tile0(map.cells.begin(), map.cells.begin() + 640 * 1024);
  std::vector<float> tile1(map.cells.begin() + 640 * 1024, map.cells.end());
  test::WriteFileBytes(tmp.path() / "ntz00000.gfx", tile0.data(), tile0.size() * 4);
  test::WriteFileBytes(tmp.path() / "ntz00001.gfx", tile1.data(), tile1.size() * 4);
  EXPECT_EQ(CountMapColumns(tmp.path().string()), 700);
  std::vector<TrackedNote> notes;
  EXPECT_EQ(TrackNotesInCache(tmp.path().string(), {}, &notes), 700);
  EXPECT_EQ(Pitches(notes), std::vector<int>{51});
  EXPECT_EQ(TrackNotesInCache((tmp.path() / "none").string(), {}, &notes), 0);
  EXPECT_TRUE(notes.empty());
}

TrackedNote Note(double on, double off, int midi, float strength, int velocity) {
  TrackedNote n;
  n.onset = on;
  n.offset = off;
  n.midi = midi;
  n.strength = strength;
  n.velocity = velocity;
  return n;
}

struct NoteEvent {
  int64_t tick;
  bool on;
  int key, velocity;
  bool operator==(const NoteEvent&) const = default;
};

std::vector<NoteEvent> NoteEvents(const test::MidiFileContents& m) {
  std::vector<NoteEvent> out;
  for (const test::MidiFileEvent& e : m.tracks.at(1))
    if (e.status != 0xff) out.push_back({e.tick, (e.status & 0xf0) == 0x90, e.data[0], e.data[1]});
  return out;
}

TEST(MidiWriter, FormatOneWithATempoTrackAndOneNoteTrack) {
  struct Case {
    double bpm;
    uint32_t usPerQuarter;
    int64_t ticksPerSecond;
  };
  for (const Case& c :
       {Case{120, 500000, 960}, Case{60, 1000000, 480}, Case{1, 3000000, 160}, Case{1000, 150000, 3200}}) {
    const std::vector<TrackedNote> notes = {Note(0.0, 0.5, 60, 1.0f, 100), Note(0.5, 1.0, 64, 0.5f, 80),
                                            Note(0.25, 1.0, 67, 0.2f, 0)};
    const test::MidiFileContents m = test::ReadMidiFile(MidiFileBytes(notes, c.bpm));
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.format, 1);
    EXPECT_EQ(m.division, kMidiTicksPerQuarter);
    ASSERT_EQ(m.tracks.size(), 2u);
    ASSERT_GE(m.tracks[0].size(), 2u);
    const test::MidiFileEvent& tempo = m.tracks[0][0];
    EXPECT_EQ(tempo.metaType, 0x51);
    ASSERT_EQ(tempo.data.size(), 3u);
    EXPECT_EQ((uint32_t(tempo.data[0]) << 16) | (tempo.data[1] << 8) | tempo.data[2], c.usPerQuarter)
        << c.bpm;
    const int64_t t = c.ticksPerSecond;
    // Offs before ons at the same tick; velocity 0 becomes 1 (a note-on of
    // velocity 0 would be an off).
    const std::vector<NoteEvent> want = {{0, true, 60, 100},    {t / 4, true, 67, 1}, {t / 2, false, 60, 64},
                                         {t / 2, true, 64, 80}, {t, false, 64, 64},   {t, false, 67, 64}};
    EXPECT_EQ(NoteEvents(m), want) << c.bpm;
  }
}

TEST(MidiWriter, EmptyListsZeroLengthNotesAndLongTimes) {
  test::MidiFileContents m = test::ReadMidiFile(MidiFileBytes({}, 120));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_TRUE(NoteEvents(m).empty());
  // A note without length keeps one tick; a time of hours needs a four-byte delta.
  m = test::ReadMidiFile(
      MidiFileBytes({Note(1.0, 1.0, 60, 1, 90), Note(3 * 3600.0, 3 * 3600.0 + 1, 61, 1, 90)}, 120));
  ASSERT_TRUE(m.ok) << m.error;
  const std::vector<NoteEvent> ev = NoteEvents(m);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].tick - ev[0].tick, 1);
  EXPECT_EQ(ev[2].tick, 3 * 3600 * 960);
}

TEST(CsvWriter, HeaderAndOneLinePerNote) {
  const std::vector<TrackedNote> notes = {Note(0.0, 0.5, 60, 1.0f, 100), Note(1.23456, 2.5, 92, 0.03125f, 7)};
  EXPECT_EQ(NotesCsvText(notes),
            "onset_s,offset_s,midi_note,strength\n"
            "0.000,0.500,60,1.0000\n"
            "1.235,2.500,92,0.0312\n");
  EXPECT_EQ(NotesCsvText({}), "onset_s,offset_s,midi_note,strength\n");
}

TEST(NoteFiles, WrittenWholeOrNotAtAll) {
  test::ScopedTempDir tmp;
  const std::vector<TrackedNote> notes = {Note(0.0, 0.5, 60, 1.0f, 100)};
  ASSERT_EQ(WriteMidiFile("a.mid", notes, 120), 0);
  ASSERT_EQ(WriteNotesCsv("a.csv", notes), 0);
  const std::vector<unsigned char> mid = test::ReadFileBytes("a.mid");
  EXPECT_EQ(std::vector<uint8_t>(mid.begin(), mid.end()), MidiFileBytes(notes, 120));
  const std::vector<unsigned char> csv = test::ReadFileBytes("a.csv");
  EXPECT_EQ(std::string(csv.begin(), csv.end()), NotesCsvText(notes));
  EXPECT_EQ(WriteMidiFile("no-such-dir/a.mid", notes, 120), -1);
  EXPECT_EQ(WriteNotesCsv("no-such-dir/a.csv", notes), -1);
  EXPECT_FALSE(std::filesystem::exists("no-such-dir"));
  std::filesystem::create_directory("dir.mid");
  EXPECT_EQ(WriteMidiFile("dir.mid", notes, 120), -1);
  EXPECT_FALSE(std::filesystem::exists("dir.mid.tmp"));
}

}  // namespace
}  // namespace tsc
