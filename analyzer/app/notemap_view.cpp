#include "analyzer/app/notemap_view.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analyzer/core/column_layout.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/job.h"

namespace tsc {

const int32_t kColourSchemes[3][3][3][3] = {
    // "all B-R"
    {{{128, 128, 128}, {0, 0, 254}, {254, 0, 0}},
     {{0, 0, 0}, {0, 0, 254}, {254, 0, 0}},
     {{160, 160, 120}, {0, 0, 254}, {254, 0, 0}}},
    // "wh=B #=R C=G"
    {{{128, 128, 128}, {0, 0, 160}, {0, 0, 254}},
     {{0, 0, 0}, {160, 0, 0}, {254, 0, 0}},
     {{128, 128, 128}, {0, 160, 0}, {0, 254, 0}}},
    // "wh=R #=B C=G"
    {{{128, 128, 128}, {160, 0, 0}, {254, 0, 0}},
     {{0, 0, 0}, {0, 0, 160}, {0, 0, 254}},
     {{128, 128, 128}, {0, 160, 0}, {0, 254, 0}}},
};

const char* const kColourSchemeNames[3] = {"all B-R", "wh=B #=R C=G", "wh=R #=B C=G"};

namespace {

// Map of KeyKind to the colour group: 1 white -> 0, 0 black -> 1, 2 C -> 2.
constexpr int kGroupOfKind[3] = {1, 0, 2};

// Cursor and play-marker lightening: halfway to white.
inline uint32_t Lighten(uint32_t p) { return ((p & 0xFEFEFEu) >> 1) + 0x7F7F7Fu; }

inline int32_t ColourComponent(int32_t base, int32_t low, int32_t high, float v) {
  float value;
  if (v < 0.5f)
    value = static_cast<float>(base) + 2.0f * v * static_cast<float>(low - base);
  else
    value = static_cast<float>(low) + 2.0f * (v - 0.5f) * static_cast<float>(high - low);
  value += 0.5f;
  // Inside 0 ... 255 for every value a column can hold; the clamp keeps a
  // damaged tile (NaN, huge values) from spilling into the other components.
  if (!(value >= 0.0f)) return 0;
  if (value > 255.0f) return 255;
  return static_cast<int32_t>(value);
}

// Area band pixel of the scaled value e = trunc(cell + 383).
inline uint32_t AreaPixel(int32_t e) {
  if (e > 510) return static_cast<uint32_t>(e - 509) * 0xFF00u;  // red e - 510, green 765 - e
  if (e >= 256) return static_cast<uint32_t>(e - 254) * 255u;    // green e - 255, blue 510 - e
  if (e >= 1) return static_cast<uint32_t>(e);                   // blue e
  return 0;
}

void MarkAllEmpty(NoteMapView* v) {
  for (int s = 0; s < v->slotCount; ++s) v->rows[s].tag = -1;
}

// Renders one slot from its raw column (steps: note band, colours, area band).
void RenderSlot(const NoteMapView& v, RowCacheSlot* slot, float noteThold, float areaThold, int scheme) {
  float* cell = slot->raw;
  uint32_t* px = slot->pixels;
  const float T = std::clamp(noteThold, 1e-6f, 1000.0f);
  for (int x = 0; x < kNoteCount; ++x) {
    float c = cell[x];
    if (!(c > 0.0f)) c = 0.0f;
    cell[x] = c / (c + T);
  }
  for (int x = 0; x < kAreaCell; ++x) {
    const int32_t(*g)[3] = kColourSchemes[scheme][kGroupOfKind[v.keyKind[x]]];
    const float c = cell[x];
    const int32_t r = ColourComponent(g[0][0], g[1][0], g[2][0], c);
    const int32_t gr = ColourComponent(g[0][1], g[1][1], g[2][1], c);
    const int32_t b = ColourComponent(g[0][2], g[1][2], g[2][2], c);
    px[x] = static_cast<uint32_t>(r * 65536 + gr * 256 + b);
  }
  float m = 0.0f;
  for (int x = kAreaCell; x < kAreaCellEnd; ++x) m = std::max(m, std::fabs(cell[x]));
  if (m > 0.0f && std::isfinite(m)) {
    const float T2 = std::clamp(areaThold, 1e-6f, 1000.0f);
    const float scale = (m / (m + T2)) / m * 380.5f;  // 380.5 = (3 x 255 - 4) / 2
    for (int x = kAreaCell; x < kAreaCellEnd; ++x) {
      cell[x] *= scale;
      const float e = cell[x] + 383.0f;  // + 1.5 x 255 + 0.5; 2.5 ... 763.5 for finite cells
      px[x] = AreaPixel(e > 0.0f ? static_cast<int32_t>(std::min(e, 763.0f)) : 0);
    }
  } else {
    for (int x = kAreaCell; x < kAreaCellEnd; ++x) px[x] = 0;
  }
  for (int x = kAreaCellEnd; x < kMapWidth; ++x) px[x] = 0;
  const float pos = cell[1023];
  slot->position.store(std::isfinite(pos) && std::fabs(pos) < 2.1e9f ? static_cast<int32_t>(pos) : 0,
                       std::memory_order_relaxed);
}

// Column of picture row y: trunc(first row + y x Time Scale) in single
// precision, limited to the input's columns.
// Loop region marks: the bar fills the gap between the notes and the level
// meter.
constexpr int kLoopBarX = 721;
constexpr int kLoopBarWidth = 8;
constexpr uint32_t kLoopColour = 0x00E0FFu;

inline int64_t RowColumn(int32_t firstRow, int y, float timeScale, int64_t columnCount) {
  const float c = static_cast<float>(firstRow) + static_cast<float>(y) * timeScale;
  if (!(c > 0.0f)) return 0;
  const int64_t last = std::max<int64_t>(columnCount - 1, 0);
  if (c >= static_cast<float>(last)) return last;
  return static_cast<int64_t>(c);
}

}  // namespace

float ClampTimeScale(float timeScale) {
  if (std::isnan(timeScale)) return 1.0f;
  return std::clamp(timeScale, kTimeScaleMin, kTimeScaleMax);
}

void BuildKeyKind(int32_t keyKind[kMapWidth]) {
  for (int x = 0; x < kMapWidth; ++x) {
    if (x >= kNoteCount) {
      keyKind[x] = 0;
      continue;
    }
    const int n = (x + 5) / 10;  // semitone above A0
    const int k = n % 12;        // pitch class from A
    int kind = (k == 0 || k == 2 || k == 3 || k == 5 || k == 7 || k == 8 || k == 10) ? 1 : 0;
    if (k == 3) kind = 2;
    if ((k == 2 || k == 7) && x % 10 == 4) kind = 0;  // B|C and E|F separators
    keyKind[x] = kind;
  }
}

NoteMapView::NoteMapView() : aliasFilter(std::make_unique<AliasFilter>()) {
  BuildKeyKind(keyKind);
  ResizeNoteMap(this, kMapRows);
}

int32_t RowCacheSlotsFor(int32_t rows) { return std::max(kRowCacheSlots, 4 * rows); }

void ResizeNoteMap(NoteMapView* v, int32_t rowsWanted) {
  const int32_t rows = std::clamp(rowsWanted, kMinMapRows, kMaxMapRows);
  const int32_t slots = RowCacheSlotsFor(rows);
  if (v->rows && rows == v->mapRows && slots == v->slotCount) return;
  if (!v->rows || slots != v->slotCount) {
    // Value-initialised: tags -1, raw columns and pixels 0.
    v->rows.reset(new RowCacheSlot[slots]());
    for (int s = 0; s < slots; ++s) v->rows[s].tag = -1;
    v->slotCount = slots;
  }
  v->mapRows = rows;
  v->image.assign(static_cast<size_t>(kMapWidth) * (rows + kLegendRows), 0u);
  v->invalidateRequest.store(1);
}

NoteMapView::~NoteMapView() { CloseTileReader(&tiles); }

void SetTimeScale(NoteMapView* view, float timeScale) {
  view->settings.timeScale.store(ClampTimeScale(timeScale));
}

void InvalidateNoteMap(NoteMapView* view) { view->invalidateRequest.store(1); }

void RequestRerender(NoteMapView* view, int32_t rows) {
  InvalidateNoteMap(view);
  view->rowsUpRequest.store(rows);
  view->rowsDownRequest.store(rows);
}

NoteMapDrawSettings TakeDrawSettings(NoteMapView* view) {
  NoteMapDrawSettings s;
  s.noteThold = view->settings.noteThold.load();
  s.areaThold = view->settings.areaThold.load();
  s.aliasCoeff = view->settings.aliasCoeff.load();
  s.iterations = view->settings.iterations.load();
  s.scheme = view->settings.scheme.load();
  s.decay = GlobalEngineOptions().decay.load();
  s.depth = GlobalEngineOptions().depth.load();
  s.reset = Requests().viewReset.exchange(0) != 0;
  return s;
}

int RenderNoteMap(NoteMapView* v, const NoteMapDrawInput& in) {
  const int R = v->mapRows;        // displayed rows
  const int slots = v->slotCount;  // ring of at least 4 R rendered rows
  const int pictureHeight = R + kLegendRows;
  const int64_t tileCount = std::max<int32_t>(in.tileCount, 0);
  const int64_t columnCount = tileCount * kColumnsPerTile;
  const float noteThold = in.draw.noteThold;
  const float areaThold = in.draw.areaThold;
  const float timeScale = ClampTimeScale(v->settings.timeScale.load());
  const float coeff = in.draw.aliasCoeff;
  const int iterations = in.draw.iterations;
  const int scheme = std::clamp(in.draw.scheme, 0, 2);
  const float decay = in.draw.decay;
  const int depth = in.draw.depth;

  // A new input, or a change that re-renders: nothing of the slots is valid.
  if (v->invalidateRequest.exchange(0) != 0 || in.cacheFolder != v->drawnFolder) {
    MarkAllEmpty(v);
    CloseTileReader(&v->tiles);
  }
  // Rows a new input cannot fill (a missing tile) show black, never the old input.
  if (in.cacheFolder != v->drawnFolder) {
    for (int s = 0; s < v->slotCount; ++s) {
      std::memset(v->rows[s].pixels, 0, sizeof v->rows[s].pixels);
      v->rows[s].position.store(0, std::memory_order_relaxed);
    }
    v->drawnFolder = in.cacheFolder;
  }

  // View requests, in order, keeping the first row in 0 ... its upper bound.
  int64_t first = v->firstRow.load();
  const int32_t reset = v->resetRequest.exchange(0) | (in.draw.reset ? 1 : 0);
  int32_t halfUp = v->halfPageUpRequest.exchange(0);
  const int32_t halfDown = v->halfPageDownRequest.exchange(0);
  const int64_t rowsUp = v->rowsUpRequest.exchange(0);
  const int64_t rowsDown = v->rowsDownRequest.exchange(0);
  if (reset) {
    first = 0;
    halfUp = 0;
    CloseTileReader(&v->tiles);
    MarkAllEmpty(v);
  }
  // A jump (go-to, scroll bar, Home/End) places the first row directly; the
  // slots are kept, since they are tagged by the column they hold.
  const int32_t jump = v->jumpRequest.exchange(-1);
  if (jump >= 0) first = jump;
  if (halfUp) first = std::max<int64_t>(first - R / 2, 0);
  if (halfDown) {
    first += R / 2;
    if (first >= columnCount) first = columnCount - 1;
  }
  if (rowsUp) first -= kScrollStep * rowsUp;
  first = std::max<int64_t>(first, 0);
  if (rowsDown) {
    first += kScrollStep * rowsDown;
    if (first >= columnCount - kColumnsPerTile) first = columnCount - kColumnsPerTile;
  }
  first = std::clamp<int64_t>(first, 0, INT32_MAX - R);
  const int32_t firstRow = static_cast<int32_t>(first);
  v->firstRow.store(firstRow);

  // Rows whose slot does not hold the wanted column.
  int rendered = 0;
  if (columnCount > 0) {
    for (int y = 0; y < R; ++y) {
      const int64_t c = RowColumn(firstRow, y, timeScale, columnCount);
      RowCacheSlot* slot = &v->rows[(firstRow + y) % slots];
      if (slot->tag == c) continue;
      if (ReadNoteColumn(&v->tiles, in.cacheFolder, c, slot->raw) == 0 && v->tiles.file == nullptr)
        break;  // the tile cannot be opened: the remaining rows keep their content
      slot->tag = static_cast<int32_t>(c);
      DeleteAliases(v->aliasFilter.get(), slot->raw, coeff, iterations, decay, depth);
      RenderSlot(*v, slot, noteThold, areaThold, scheme);
      ++rendered;
    }
  }
  v->renderedRows = rendered;

  // Picture rows from the slots, then the legend.
  uint32_t* img = v->image.data();
  const int32_t top = firstRow % slots;
  v->topSlot.store(top);
  for (int y = 0; y < R; ++y)
    std::memcpy(img + y * kMapWidth, v->rows[(firstRow + y) % slots].pixels, kMapWidth * sizeof(uint32_t));
  static constexpr uint32_t kLegendColour[3] = {0x000000u, 0xA0A0A0u, 0xB0B0B0u};
  for (int y = R; y < pictureHeight; ++y)
    for (int x = 0; x < kMapWidth; ++x) img[y * kMapWidth + x] = kLegendColour[v->keyKind[x]];

  // Cursor cross.
  const int32_t cursorRow = std::clamp(v->cursorRow.load(), 0, R - 1);
  const int32_t cursorX = std::clamp(v->cursorX.load(), 0, kMapWidth - 1);
  v->cursorRow.store(cursorRow);
  v->cursorX.store(cursorX);
  for (int x = 0; x < kMapWidth; ++x)
    img[cursorRow * kMapWidth + x] = Lighten(img[cursorRow * kMapWidth + x]);
  for (int y = 0; y < R; ++y) img[y * kMapWidth + cursorX] = Lighten(img[y * kMapWidth + cursorX]);

  // Selection marks: green dots on the press row, red on the release row.
  const int32_t pressRow = v->pressRow.load();
  const int32_t releaseRow = v->releaseRow.load();
  if (releaseRow > pressRow) {
    if (pressRow >= 0 && pressRow < pictureHeight)
      for (int x = 0; x < kMapWidth; x += 2) img[pressRow * kMapWidth + x] += 0x00F800u;
    if (releaseRow < pictureHeight)
      for (int x = 0; x < kMapWidth; x += 2) img[releaseRow * kMapWidth + x] += 0xF80000u;
  }

  // Loop region: a cyan bar in the gap left of the level meter beside its
  // rows, and dotted cyan lines across the map at its start and end.
  const int32_t loopStart = v->loopStart.load();
  const int32_t loopEnd = v->loopEnd.load();
  if (loopStart >= 0 && loopEnd > loopStart) {
    bool startDrawn = false, endDrawn = false;
    for (int y = 0; y < R; ++y) {
      const int32_t pos = v->rows[(firstRow + y) % slots].position.load(std::memory_order_relaxed);
      if (pos >= loopStart && pos < loopEnd)
        for (int x = kLoopBarX; x < kLoopBarX + kLoopBarWidth; ++x) img[y * kMapWidth + x] = kLoopColour;
      const bool startRow = !startDrawn && pos >= loopStart && y > 0;
      const bool endRow = !endDrawn && pos >= loopEnd && y > 0;
      startDrawn = startDrawn || pos >= loopStart;
      endDrawn = endDrawn || pos >= loopEnd;
      if (startRow || endRow)
        for (int x = 0; x < kMapWidth; x += 3) img[y * kMapWidth + x] = kLoopColour;
    }
  }

  // Play marker and autoscroll.
  int32_t autoscroll = 0;
  if (in.playing && std::isfinite(in.playTime)) {
    const double pos = std::trunc(in.playTime);
    auto rowPos = [&](int y) { return v->rows[(firstRow + y) % slots].position.load(); };
    const int32_t a = rowPos(0);
    const int32_t b = rowPos(R - 1);
    if (pos > b) autoscroll = 8;
    if (a <= pos && pos < b) {
      for (int y = 1; y < R - 1; ++y) {
        if (rowPos(y - 1) <= pos && pos <= rowPos(y + 1)) {
          for (int x = 0; x < kMapWidth; ++x) img[y * kMapWidth + x] = Lighten(img[y * kMapWidth + x]);
          if (y > R * 7 / 8) autoscroll = 1;  // 560 of 640
          break;
        }
      }
    }
  }
  if (autoscroll) v->rowsDownRequest.store(autoscroll);
  v->lastAutoscroll = autoscroll;
  return autoscroll;
}

namespace {

// Reads digits [. digits] from *p; false when no digit is there.
bool ReadNumber(const char*& p, double* value, bool allowFraction) {
  const char* start = p;
  double v = 0.0;
  while (*p >= '0' && *p <= '9') v = v * 10.0 + (*p++ - '0');
  if (p == start) return false;
  if (allowFraction && *p == '.') {
    ++p;
    double scale = 0.1;
    while (*p >= '0' && *p <= '9') {
      v += (*p++ - '0') * scale;
      scale *= 0.1;
    }
  }
  *value = v;
  return true;
}

// Seconds of "Ns", "XmYs", "Xm", "M:SS[.fff]" or "H:MM:SS[.fff]"; false for
// any other text.
bool ReadTimeText(const char* p, double* seconds) {
  double a = 0.0, b = 0.0, c = 0.0;
  if (!ReadNumber(p, &a, true)) return false;
  if (*p == 's' && p[1] == '\0') {
    *seconds = a;
    return true;
  }
  if (*p == 'm') {
    ++p;
    if (*p == '\0') {
      *seconds = a * 60.0;
      return true;
    }
    if (!ReadNumber(p, &b, true) || *p != 's' || p[1] != '\0') return false;
    *seconds = a * 60.0 + b;
    return true;
  }
  if (*p != ':') return false;
  ++p;
  const char* second = p;
  if (!ReadNumber(p, &b, true)) return false;
  if (*p == '\0') {  // M:SS[.fff]
    if (p - second < 2 || b >= 60.0) return false;
    *seconds = a * 60.0 + b;
    return true;
  }
  if (*p != ':' || p - second != 2 || b >= 60.0 || b != std::floor(b)) return false;
  ++p;
  const char* third = p;
  if (!ReadNumber(p, &c, true) || *p != '\0' || p - third < 2 || c >= 60.0) return false;
  *seconds = a * 3600.0 + b * 60.0 + c;  // H:MM:SS[.fff]
  return true;
}

}  // namespace

bool ParseGoToText(const std::string& textIn, int32_t* target) {
  std::string text = textIn.substr(0, 199);
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text = text.substr(start);
  if (text.empty()) return false;
  // A plain integer is a sample count.
  const char* p = text.c_str();
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p >= '0' && *p <= '9' && text.find_first_not_of("0123456789", p - text.c_str()) == std::string::npos) {
    double v = 0.0;
    ReadNumber(p, &v, false);
    *target = static_cast<int32_t>(std::clamp(negative ? -v : v, double(INT32_MIN), double(INT32_MAX)));
    return true;
  }
  double seconds = 0.0;
  if (negative || text[0] == '+' || !ReadTimeText(text.c_str(), &seconds)) return false;
  const double samples = std::round(seconds * 44100.0);
  *target = static_cast<int32_t>(std::min(samples, double(INT32_MAX)));
  return true;
}

int GoToPosition(NoteMapView* v, const std::string& cacheFolder, const std::string& text) {
  int32_t target = 0;
  if (!ParseGoToText(text, &target)) return kGoToUnreadable;
  v->goToValue.store(target);
  if (cacheFolder.empty()) return kGoToNoInput;
  const int64_t column = FindColumnAtPosition(cacheFolder, static_cast<float>(target));
  if (column < 0) return kGoToBeyond;
  v->jumpRequest.store(static_cast<int32_t>(std::min<int64_t>(column, INT32_MAX - kMaxMapRows)));
  return kGoToMoved;
}

}  // namespace tsc
