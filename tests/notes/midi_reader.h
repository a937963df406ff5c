// A small standard MIDI file reader for the tests: header, tracks, and the
// note and meta events with absolute ticks. Fails (ok = false) on any
// structural fault: wrong tags, lengths past the end, a track without its
// end-of-track event, running status (the writers never use it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsc::test {

// One parsed event. tick is absolute, the running sum of every delta in its track so far.
struct MidiFileEvent {
  int64_t tick = 0;
  uint8_t status = 0;    // 0x80 / 0x90 ... or 0xff for meta
  uint8_t metaType = 0;  // meta events
  std::vector<uint8_t> data;
};

struct MidiFileContents {
  bool ok = false;
  std::string error;
  int format = -1;
  int division = 0;
  std::vector<std::vector<MidiFileEvent>> tracks;
};

// Parses the whole buffer and stops at the first fault, returning ok false with error naming it.
// Fields parsed before the fault, such as format, stay set.
inline MidiFileContents ReadMidiFile(const std::vector<uint8_t>& b) {
  MidiFileContents m;
  size_t p = 0;
  // True when n bytes remain from p. The big-endian readers below do no bounds checks, so each
  // read is guarded by a need call or an end check first.
  auto need = [&](size_t n) { return p + n <= b.size(); };
  auto u32 = [&]() {
    uint32_t v = (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) | b[p + 3];
    p += 4;
    return v;
  };
  auto u16 = [&]() {
    uint32_t v = (uint32_t(b[p]) << 8) | b[p + 1];
    p += 2;
    return static_cast<int>(v);
  };
  auto fail = [&](const std::string& why) {
    m.ok = false;
    m.error = why;
    return m;
  };
  // 14 bytes covers the "MThd" tag, its 4-byte length and the three 16-bit fields.
  if (!need(14) || std::string(b.begin(), b.begin() + 4) != "MThd") return fail("no MThd");
  p = 4;
  if (u32() != 6) return fail("header length");
  m.format = u16();
  const int ntracks = u16();
  m.division = u16();
  // Exactly the track count from the header is read. Extra tracks are caught by the final size
  // check.
  for (int t = 0; t < ntracks; ++t) {
    if (!need(8) || std::string(b.begin() + p, b.begin() + p + 4) != "MTrk") return fail("no MTrk");
    p += 4;
    const size_t len = u32();
    if (!need(len)) return fail("track past the end");
    const size_t end = p + len;
    std::vector<MidiFileEvent> ev;
    int64_t tick = 0;
    bool sawEnd = false;
    while (p < end) {
      uint64_t delta = 0;
      // Variable-length delta with 7 bits per byte, where a set top bit means another byte
      // follows. For example, 0x81 0x00 gives 128. A fifth byte fails through i > 3.
      for (int i = 0;; ++i) {
        if (p >= end || i > 3) return fail("bad delta");
        const uint8_t c = b[p++];
        delta = (delta << 7) | (c & 0x7f);
        if (!(c & 0x80)) break;
      }
      tick += static_cast<int64_t>(delta);
      if (p >= end) return fail("event past the end");
      MidiFileEvent e;
      e.tick = tick;
      e.status = b[p++];
      if (e.status == 0xff) {
        if (p + 2 > end) return fail("meta past the end");
        e.metaType = b[p++];
        // The meta length is read as one byte.
        const size_t n = b[p++];
        if (p + n > end) return fail("meta data past the end");
        e.data.assign(b.begin() + p, b.begin() + p + n);
        p += n;
        // End of track (0x2f) must close the track exactly at its stated length.
        if (e.metaType == 0x2f) {
          sawEnd = true;
          if (p != end) return fail("data after end of track");
        }
      } else if ((e.status & 0xf0) == 0x80 || (e.status & 0xf0) == 0x90) {
        if (p + 2 > end) return fail("note past the end");
        e.data = {b[p], b[p + 1]};
        if ((b[p] | b[p + 1]) & 0x80) return fail("data byte with the top bit");
        p += 2;
      } else {
        // Any other status byte fails, including a data byte where running status would reuse the
        // previous status.
        return fail("unexpected status");
      }
      ev.push_back(e);
    }
    if (!sawEnd) return fail("no end of track");
    m.tracks.push_back(ev);
  }
  // Bytes after the last track fail, so the tracks must fill the buffer exactly.
  if (p != b.size()) return fail("bytes after the last track");
  m.ok = true;
  return m;
}

}  // namespace tsc::test
