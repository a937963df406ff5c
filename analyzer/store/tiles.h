// Note-map tiles: "ntz%5.5d.gfx" files of 640 columns of 1024 little-endian
// floats in a cache folder. Writer (the job), column reader (the view),
// tile count and column summary (the open-time look-up), position search
// ("Go to Pos:").
//
// Thread contract: the writer runs on the job's thread; readers may run on
// any thread at the same time and see a tile that is still growing (columns
// not yet written read as zeros). A TileReader belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "analyzer/store/column_summary.h"

namespace tsc {

struct CacheWriter;

constexpr int kMaxTileCount = 10000;      // tiles probed by CountTiles
constexpr int kMaxSearchTiles = 100000;   // tiles read by FindColumnAtPosition
constexpr int kTileBytes = kColumnsPerTile * kColumnFloats * 4;

// "<cacheFolder>/ntz%5.5d.gfx".
std::string TileFileName(const std::string& cacheFolder, int tile);

// What one analysed frame gives the tile writer.
struct NoteColumnInput {
  const float* notes;        // 720 note strengths
  float level;               // frame level v
  const double* logArea;     // A[0 ... 64]; cells use A[1] ... A[64]
  uint64_t sampleCounter;    // samples consumed, the current one included
  const float* synthRing;    // 65536-entry synthesis ring
  int hop;                   // 256
};

// Fills a 1024-float column from a frame (no file I/O).
void FillNoteColumn(const NoteColumnInput& in, float column[kColumnFloats]);

// Appends the frame's hop of synthesis output to "wfrm" and the column to the
// current tile (opening the next tile every 640 columns). No allocation but
// the next tile's name. A failed create, write or flush is recorded in the
// writer (NoteCacheWriteFailure); after it nothing more is written.
void WriteNoteColumn(CacheWriter* w, const NoteColumnInput& in);

// Column reader of the view. Keeps one tile open between calls; re-checks
// the tile's size when asked for a column beyond what it held at the last
// check, so a growing tile shows new columns.
struct TileReader {
  std::string cacheFolder;
  FILE* file = nullptr;
  int tile = -1;
  int64_t columns = 0;  // columns the open tile held at the last size check
};
// Reads column c of cacheFolder into out (1024 floats); a column outside the
// tiles, or in a tile that cannot be opened, reads as zeros. Returns 1 when
// real data was read, 0 for zeros.
int ReadNoteColumn(TileReader* r, const std::string& cacheFolder, int64_t column, float out[kColumnFloats]);
void CloseTileReader(TileReader* r);

// Tiles ntz00000, ntz00001, ... that open, stopping at the first gap (at most
// kMaxTileCount).
int CountTiles(const std::string& cacheFolder);

// Summary of one column: peaks where cells b-1, b, b+1 all exceed 1e-5 (b = 1
// ... 718, at most 16), area = 10 x cell 750 + 4i, position = trunc(cell 1023).
void SummariseColumn(const float column[kColumnFloats], ColumnSummary* out);

// Builds the summary of every column the first tileCount tiles hold, in a
// buffer from LoggedAlloc (null when there are none). Returns the record count.
int32_t BuildColumnSummary(const std::string& cacheFolder, int tileCount, ColumnSummary** out);

// "Go to Pos:": the first column whose cell 1023 is >= samplePos, reading
// tiles from ntz00000 (each as 640 columns) until the first missing one.
// Returns -1 when none.
int64_t FindColumnAtPosition(const std::string& cacheFolder, double samplePos);

}  // namespace tsc
