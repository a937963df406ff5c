// Per-column summary of an analysed input and the loaded input that the
// playback and the pointer readouts use.
#pragma once

#include <cstdint>

#include "analyzer/core/column_layout.h"

namespace tsc {

constexpr int kColumnsPerTile = 640;  // columns per tile file
constexpr int kSummaryPeaks = 16;

// One record per column, built from the tiles when an analysed input is opened.
struct ColumnSummary {
  float area[64];                     // 10 x cell 750 + 4i: the area profile without its 0.1 factor
  float peakStrength[kSummaryPeaks];  // up to 16 peaks; unused slots hold 0
  float peakCell[kSummaryPeaks];      // their cell numbers as floats; unused slots hold 0
  int32_t position;                   // cell 1023 truncated: the column's sample position
};

// What the open-time look-up of an analysed input hands to playback and the
// view. The two buffers come from the allocation log and are owned by whoever
// holds the record; they are replaced only while playback is stopped.
struct LoadedInput {
  float* source = nullptr;          // the analysed signal (from cache.wav) as floats
  int64_t sourceCount = 0;          // samples in source
  ColumnSummary* summary = nullptr; // one record per column the tiles hold
  int32_t summaryCount = 0;         // records in summary: the columns the tiles really hold
  int32_t tileCount = 0;            // tiles found; the view's column count is 640 x tileCount
};

}  // namespace tsc
