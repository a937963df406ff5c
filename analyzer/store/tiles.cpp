/*
 * Writes and reads note-map tile files. WriteNoteColumn builds each column with FillNoteColumn,
 * appends the hop's synthesis samples to the wfrm stream, then appends the column to the current
 * tile and flushes it, so readers that size the file see the column at once. ReadNoteColumn keeps
 * one tile open in a TileReader and re-sizes it when asked past its known end. BuildColumnSummary
 * and FindColumnAtPosition walk tiles by index from 0 and stop at the first that is missing.
 * Column c lives in tile c / kColumnsPerTile, at byte (c % kColumnsPerTile) x kColumnBytes; a
 * short or missing read gives zeros, not an error.
 */
#include "analyzer/store/tiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "analyzer/core/alloc_log.h"
#include "analyzer/core/file_write.h"
#include "analyzer/store/cache.h"

namespace tsc {
namespace {

constexpr int kColumnBytes = kColumnFloats * 4;
constexpr float kPeakFloor = 1e-5f;  // a summary peak needs three cells above this
const double kLnMeterRange = std::log(63.5);

// Reads `bytes` at `offset`; the part that is not there is zero-filled.
// Returns the bytes really read.
int64_t ReadAt(FILE* f, int64_t offset, void* dst, int64_t bytes) {
  char* p = static_cast<char*>(dst);
  int64_t done = 0;
  // pread can return fewer bytes than asked, so it is repeated from where it stopped; 0 (end of
  // file) or -1 (error) ends the loop. Because pread takes an explicit offset, the stream position
  // of f is neither used nor moved.
  while (done < bytes) {
    const ssize_t n = pread(fileno(f), p + done, static_cast<size_t>(bytes - done), static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += n;
  }
  if (done < bytes) std::memset(p + done, 0, static_cast<size_t>(bytes - done));
  return done;
}

}  // namespace

std::string TileFileName(const std::string& cacheFolder, int tile) {
  char name[32];
  // %5.5d pads the tile number to five digits: tile 12 gives "/ntz00012.gfx".
  std::snprintf(name, sizeof name, "/ntz%5.5d.gfx", tile);
  return cacheFolder + name;
}

void FillNoteColumn(const NoteColumnInput& in, float column[kColumnFloats]) {
  // Zeroing first leaves every cell past 719 at 0 except the level, area and position cells
  // written below.
  std::memset(column, 0, sizeof(float) * kColumnFloats);
  std::memcpy(column, in.notes, sizeof(float) * 720);
  // Level meter: t = ln(1000 v + 1) / ln(63.5) within [0, 1]; 0.1 at cell
  // 730 + trunc(19 t), then 0.2 at cell 730.
  double t = std::log(static_cast<double>(in.level) * 1000.0 + 1.0) / kLnMeterRange;
  if (!(t > 0.0)) t = 0.0;  // also a NaN level
  if (t > 1.0) t = 1.0;
  const int k = static_cast<int>(19.0 * t);
  column[kLevelCell + k] = 0.1f;
  // Written after the marker, so when k is 0 (silence) the cell holds 0.2, not 0.1. At the top, v
  // = 0.0625 gives 1000v + 1 = 63.5, so t = 1 and k = 19.
  column[kLevelCell] = 0.2f;
  // Each of A[1] ... A[64], scaled by 0.1, fills four neighbouring cells; SummariseColumn reads
  // the first of the four and multiplies it by 10.
  for (int j = 0; j < 64; ++j) {
    const float a = static_cast<float>(0.1 * in.logArea[j + 1]);
    float* c = column + kAreaCell + 4 * j;
    c[0] = c[1] = c[2] = c[3] = a;
  }
  column[kPositionCell] = static_cast<float>(in.sampleCounter);
}

void WriteNoteColumn(CacheWriter* w, const NoteColumnInput& in) {
  // After a failed write the job ends; nothing more is written.
  if (w->writeErrno != 0) return;
  // The hop behind the newest sample: ring entries (c + i - H - 1) mod 65536,
  // so successive frames write every sample once.
  const int hop = in.hop > 0 && in.hop <= 1024 ? in.hop : 256;
  if (w->wfrm) {
    for (int i = 0; i < hop; ++i) {
      // The subtraction is unsigned and wraps, then the mask keeps the ring index. With
      // sampleCounter 1000 and hop 256, i = 0 ... 255 reads entries 743 ... 998; with
      // sampleCounter 100, i = 0 reads entry 65379.
      const uint64_t pos = (in.sampleCounter + static_cast<uint64_t>(i) - static_cast<uint64_t>(hop) - 1) & 0xFFFF;
      // A frame is two floats, the sample and a 0, so fwrite counts items of 8 bytes.
      w->wfrmBlock[2 * i] = in.synthRing[pos];
      w->wfrmBlock[2 * i + 1] = 0.0f;
    }
    if (std::fwrite(w->wfrmBlock, sizeof(float) * 2, static_cast<size_t>(hop), w->wfrm) !=
        static_cast<size_t>(hop)) {
      NoteCacheWriteFailure(w, w->wfrmPath, errno);
      return;
    }
    w->wfrmFrames += hop;
  }
  FillNoteColumn(in, w->column);
  // True for columns 0, 640, 1280, ...; column 640 gives t = 1, which closes tile 0 and opens tile
  // 1.
  if (w->columnCounter % kColumnsPerTile == 0) {
    const int t = static_cast<int>(w->columnCounter / kColumnsPerTile);
    if (w->tile) {
      // The pointer is cleared before fclose, because the stream cannot be used after fclose
      // whether or not it succeeds.
      FILE* done = w->tile;
      w->tile = nullptr;
      if (std::fclose(done) != 0) {
        // errno is saved before TileFileName builds a string, since that allocation may change it.
        const int err = errno;
        NoteCacheWriteFailure(w, TileFileName(w->cacheFolder, t - 1), err);
        return;
      }
    }
    const std::string name = TileFileName(w->cacheFolder, t);
    w->tile = std::fopen(name.c_str(), "wb");
    if (!w->tile) {
      NoteCacheWriteFailure(w, name, errno);
      return;
    }
    // tilesWritten - 1 is then the open tile, which the error path below names.
    w->tilesWritten = t + 1;
  }
  // Readers derive the column count from the file size: let each column
  // reach the file as it is written.
  if (std::fwrite(w->column, sizeof(float), kColumnFloats, w->tile) != static_cast<size_t>(kColumnFloats) ||
      std::fflush(w->tile) != 0) {
    const int err = errno;
    NoteCacheWriteFailure(w, TileFileName(w->cacheFolder, w->tilesWritten - 1), err);
    return;
  }
  // Advanced only after a complete write and flush, so a failed column is not counted.
  ++w->columnCounter;
}

int ReadNoteColumn(TileReader* r, const std::string& cacheFolder, int64_t column, float out[kColumnFloats]) {
  if (column < 0 || column / kColumnsPerTile >= kMaxSearchTiles) {
    std::memset(out, 0, sizeof(float) * kColumnFloats);
    return 0;
  }
  const int t = static_cast<int>(column / kColumnsPerTile);
  const int64_t i = column % kColumnsPerTile;
  // A new file is opened when none is open or when the tile or folder differs. After a failed open
  // the reader stays closed, so the next call tries again.
  if (r->file == nullptr || r->tile != t || r->cacheFolder != cacheFolder) {
    CloseTileReader(r);
    r->file = std::fopen(TileFileName(cacheFolder, t).c_str(), "rb");
    if (!r->file) {
      std::memset(out, 0, sizeof(float) * kColumnFloats);
      return 0;
    }
    r->cacheFolder = cacheFolder;
    r->tile = t;
    r->columns = FileSizeOf(r->file) / kColumnBytes;
  }
  // Integer division drops a column that is only partly written, so it reads as zeros until it is
  // complete.
  if (i >= r->columns) r->columns = FileSizeOf(r->file) / kColumnBytes;  // a growing tile
  if (i >= r->columns) {
    std::memset(out, 0, sizeof(float) * kColumnFloats);
    return 0;
  }
  // A short read is zero-filled by ReadAt, and the call still returns 1.
  ReadAt(r->file, i * kColumnBytes, out, kColumnBytes);
  return 1;
}

void CloseTileReader(TileReader* r) {
  if (r->file) std::fclose(r->file);
  r->file = nullptr;
  r->tile = -1;
  r->columns = 0;
}

int CountTiles(const std::string& cacheFolder) {
  int n = 0;
  // The first unreadable tile ends the count: with tiles 0, 1 and 3 present, the result is 2.
  while (n < kMaxTileCount) {
    if (access(TileFileName(cacheFolder, n).c_str(), R_OK) != 0) break;
    ++n;
  }
  return n;
}

void SummariseColumn(const float column[kColumnFloats], ColumnSummary* out) {
  std::memset(out, 0, sizeof *out);
  int entries = 0;
  // b stops at 718 so that b + 1 stays within the note cells. Every cell inside a lit run becomes
  // an entry: five lit cells in a row give three entries. The scan runs from low cells up, so once
  // kSummaryPeaks entries are found, higher runs are dropped.
  for (int b = 1; b <= 718 && entries < kSummaryPeaks; ++b) {
    if (column[b - 1] > kPeakFloor && column[b] > kPeakFloor && column[b + 1] > kPeakFloor) {
      out->peakStrength[entries] = column[b];
      out->peakCell[entries] = static_cast<float>(b);
      ++entries;
    }
  }
  for (int i = 0; i < 64; ++i) out->area[i] = 10.0f * column[kAreaCell + 4 * i];
  const float pos = column[kPositionCell];
  // Truncation toward zero; values an int32 cannot hold are pinned.
  if (!(pos == pos))
    out->position = 0;
  else if (pos >= 2147483647.0f)
    out->position = 2147483647;
  else if (pos <= -2147483648.0f)
    out->position = INT32_MIN;
  else
    out->position = static_cast<int32_t>(pos);
}

int32_t BuildColumnSummary(const std::string& cacheFolder, int tileCount, ColumnSummary** out) {
  *out = nullptr;
  if (tileCount <= 0) return 0;
  if (tileCount > kMaxTileCount) tileCount = kMaxTileCount;
  // Column counts as the tiles stand now; a tile that grows meanwhile is read
  // only up to this count.
  int64_t total = 0;
  std::vector<int64_t> counts(static_cast<size_t>(tileCount));
  int tiles = 0;
  // stat fixes each tile's column count now; the loop stops at the first missing tile, and only
  // those tiles are read below.
  for (; tiles < tileCount; ++tiles) {
    struct stat st;
    if (stat(TileFileName(cacheFolder, tiles).c_str(), &st) != 0) break;
    int64_t c = static_cast<int64_t>(st.st_size) / kColumnBytes;
    if (c > kColumnsPerTile) c = kColumnsPerTile;
    counts[tiles] = c;
    total += c;
  }
  if (total <= 0) return 0;
  // One block holds every record and is handed to the caller through *out; a failed allocation
  // returns 0 with *out left null.
  ColumnSummary* summary = static_cast<ColumnSummary*>(LoggedAlloc(static_cast<size_t>(total) * sizeof(ColumnSummary)));
  float* tileBuf = static_cast<float*>(LoggedAlloc(static_cast<size_t>(kTileBytes)));
  if (!summary || !tileBuf) {
    LoggedFree(summary);
    LoggedFree(tileBuf);
    return 0;
  }
  int64_t k = 0;
  for (int t = 0; t < tiles; ++t) {
    FILE* f = std::fopen(TileFileName(cacheFolder, t).c_str(), "rb");
    if (f) {
      // If a tile shrank or vanished since stat, ReadAt or memset supplies zeros, so each counted
      // column still gets a record and k ends equal to total.
      ReadAt(f, 0, tileBuf, counts[t] * kColumnBytes);
      std::fclose(f);
    } else {
      std::memset(tileBuf, 0, static_cast<size_t>(counts[t] * kColumnBytes));
    }
    for (int64_t i = 0; i < counts[t]; ++i) SummariseColumn(tileBuf + i * kColumnFloats, &summary[k++]);
  }
  LoggedFree(tileBuf);
  *out = summary;
  return static_cast<int32_t>(total);
}

int64_t FindColumnAtPosition(const std::string& cacheFolder, double samplePos) {
  for (int t = 0; t < kMaxSearchTiles; ++t) {
    FILE* f = std::fopen(TileFileName(cacheFolder, t).c_str(), "rb");
    if (!f) break;
    const int64_t columns = std::min<int64_t>(FileSizeOf(f) / kColumnBytes, kColumnsPerTile);
    // Each tile counts as 640 columns; columns it does not hold read as 0.
    for (int64_t i = 0; i < kColumnsPerTile; ++i) {
      float pos = 0.0f;
      if (i < columns) ReadAt(f, i * kColumnBytes + kPositionCell * 4, &pos, 4);
      // Columns a tile does not hold read as 0, so they match only when samplePos <= 0. Otherwise
      // the search moves to the next tile and returns -1 at the first tile that will not open.
      if (static_cast<double>(pos) >= samplePos) {
        std::fclose(f);
        return static_cast<int64_t>(t) * kColumnsPerTile + i;
      }
    }
    std::fclose(f);
  }
  return -1;
}

}  // namespace tsc
