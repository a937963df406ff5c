// The cells of one note-map column, as the engine fills it, the tiles store
// it and the view draws it: 1024 floats per analysed frame.
#pragma once

namespace tsc {

constexpr int kNoteCount = 720;      // note cells 0 ... 719, ten per semitone from A0 (27.5 Hz)
constexpr int kLevelCell = 730;      // level meter cells 730 ... 749
constexpr int kAreaCell = 750;       // vocal-tract area cells 750 ... 1005 (4 per value)
constexpr int kAreaCellEnd = 1006;   // one past the last area cell
constexpr int kPositionCell = 1023;  // the frame's sample position
constexpr int kColumnFloats = 1024;  // floats per column

}  // namespace tsc
