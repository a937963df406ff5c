/*
 * Turns tracked notes into a format-1 standard MIDI file or a CSV table and writes either one
 * through WriteFileAtomically. MidiFileBytes builds the whole file in memory: the header chunk, a
 * tempo track, then one note track. Note-ons and note-offs are collected as events, sorted by
 * tick, and stored as delta times using the big-endian and variable-length helpers. WriteMidiFile
 * and WriteNotesCsv only build the bytes and hand them to the atomic writer.
 */
#include "analyzer/store/note_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analyzer/core/file_write.h"

namespace tsc {
namespace {

struct MidiEvent {
  int64_t tick;
  int order;  // 0 = note-off, 1 = note-on: offs first at equal ticks
  uint8_t status, data1, data2;
};

// Byte-wise appends (a range insert of a small array into an empty vector
// trips a false warning of GCC 12).
void PutBytes(std::vector<uint8_t>* b, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) b->push_back(p[i]);
}

void PutU32(std::vector<uint8_t>* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

// MIDI variable-length quantity: seven bits per byte, most significant group first, with 0x80 set
// on every byte but the last. For example, 200 fills tmp with {0x48, 0x81}, which is written as
// 0x81 0x48; ten bytes (70 bits) cover any 64-bit value.
void PutVarLen(std::vector<uint8_t>* b, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  tmp[n++] = static_cast<uint8_t>(v & 0x7f);
  while ((v >>= 7) != 0 && n < 10) tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7f));
  while (n > 0) b->push_back(tmp[--n]);
}

// "MTrk", length, body.
void PutTrack(std::vector<uint8_t>* file, const std::vector<uint8_t>& body) {
  const uint8_t tag[4] = {'M', 'T', 'r', 'k'};
  PutBytes(file, tag, 4);
  PutU32(file, static_cast<uint32_t>(body.size()));
  PutBytes(file, body.data(), body.size());
}

// Delta time 0, then meta event 0x2F with length 0, which every track must end with.
void PutEndOfTrack(std::vector<uint8_t>* b) {
  const uint8_t eot[4] = {0x00, 0xff, 0x2f, 0x00};
  PutBytes(b, eot, 4);
}

// Zero, negative and NaN seconds all give tick 0. Otherwise ticks are seconds times beats per
// second times 480; for example, 1.5 s at 120 BPM gives 1.5 x 2 x 480 = 1440. The 4e15 cap keeps
// llround and the cast inside int64 range.
int64_t SecondsToTicks(double seconds, double tempoBpm) {
  if (!(seconds > 0.0)) return 0;
  const double t = seconds * tempoBpm / 60.0 * kMidiTicksPerQuarter;
  return t > 4e15 ? static_cast<int64_t>(4e15) : static_cast<int64_t>(std::llround(t));
}

int WriteBytesAtomically(const std::string& path, const void* data, size_t size) {
  return WriteFileAtomically(path, data, size) ? 0 : -1;
}

}  // namespace

std::vector<uint8_t> MidiFileBytes(const std::vector<TrackedNote>& notes, double tempoBpm) {
  // A NaN tempo becomes 120 BPM and anything below 20 becomes 20, so even the slowest tempo gives
  // 3,000,000 microseconds per quarter, which fits the three-byte tempo field.
  if (!(tempoBpm >= kMinTempoBpm)) tempoBpm = std::isnan(tempoBpm) ? kDefaultTempoBpm : kMinTempoBpm;
  if (tempoBpm > kMaxTempoBpm) tempoBpm = kMaxTempoBpm;
  const uint32_t usPerQuarter = static_cast<uint32_t>(std::lround(60e6 / tempoBpm));

  std::vector<uint8_t> file;
  const uint8_t head[4] = {'M', 'T', 'h', 'd'};
  PutBytes(&file, head, 4);
  PutU32(&file, 6);
  // Format 1, two tracks, and 480 ticks per quarter stored big-endian as 0x01 0xE0.
  const uint8_t fields[6] = {0, 1, 0, 2, kMidiTicksPerQuarter >> 8, kMidiTicksPerQuarter & 0xff};
  PutBytes(&file, fields, 6);

  // Tempo track: tempo and a 4/4 time signature at tick 0.
  std::vector<uint8_t> tempo = {0x00,
                                0xff,
                                0x51,
                                0x03,
                                static_cast<uint8_t>(usPerQuarter >> 16),
                                static_cast<uint8_t>(usPerQuarter >> 8),
                                static_cast<uint8_t>(usPerQuarter),
                                0x00,
                                0xff,
                                0x58,
                                0x04,
                                4,
                                2,
                                24,
                                8};
  // The time signature bytes are numerator 4, denominator exponent 2 (a quarter), 24 MIDI clocks
  // per click and 8 thirty-seconds per quarter.
  PutEndOfTrack(&tempo);
  PutTrack(&file, tempo);

  std::vector<MidiEvent> events;
  events.reserve(notes.size() * 2);
  for (const TrackedNote& n : notes) {
    const uint8_t key = static_cast<uint8_t>(std::clamp(n.midi, 0, 127));
    // Velocity is kept at 1 or more because a note-on with velocity 0 is read as a note-off.
    const uint8_t vel = static_cast<uint8_t>(std::clamp(n.velocity, 1, 127));
    const int64_t on = SecondsToTicks(n.onset, tempoBpm);
    // The off is placed at least one tick after the on, so zero-length or reversed notes still
    // sound.
    const int64_t off = std::max(on + 1, SecondsToTicks(n.offset, tempoBpm));
    events.push_back({on, 1, 0x90, key, vel});
    events.push_back({off, 0, 0x80, key, 0x40});
  }
  // A stable sort keeps the input order among events with the same tick and kind.
  std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    return a.tick < b.tick || (a.tick == b.tick && a.order < b.order);
  });
  std::vector<uint8_t> body;
  // A track-name meta event (0x03) whose length byte excludes the terminating NUL.
  const char name[] = "Notes";
  body.push_back(0x00);
  body.push_back(0xff);
  body.push_back(0x03);
  body.push_back(sizeof name - 1);
  PutBytes(&body, reinterpret_cast<const uint8_t*>(name), sizeof name - 1);
  int64_t last = 0;
  for (const MidiEvent& e : events) {
    // Deltas are relative to the previous event; the sort keeps them non-negative.
    PutVarLen(&body, static_cast<uint64_t>(e.tick - last));
    last = e.tick;
    body.push_back(e.status);
    body.push_back(e.data1);
    body.push_back(e.data2);
  }
  PutEndOfTrack(&body);
  PutTrack(&file, body);
  return file;
}

std::string NotesCsvText(const std::vector<TrackedNote>& notes) {
  std::string text = "onset_s,offset_s,midi_note,strength\n";
  char line[128];
  for (const TrackedNote& n : notes) {
    std::snprintf(line, sizeof line, "%.3f,%.3f,%d,%.4f\n", n.onset, n.offset, n.midi,
                  static_cast<double>(n.strength));
    text += line;
  }
  return text;
}

int WriteMidiFile(const std::string& path, const std::vector<TrackedNote>& notes, double tempoBpm) {
  const std::vector<uint8_t> bytes = MidiFileBytes(notes, tempoBpm);
  return WriteBytesAtomically(path, bytes.data(), bytes.size());
}

int WriteNotesCsv(const std::string& path, const std::vector<TrackedNote>& notes) {
  const std::string text = NotesCsvText(notes);
  return WriteBytesAtomically(path, text.data(), text.size());
}

}  // namespace tsc
