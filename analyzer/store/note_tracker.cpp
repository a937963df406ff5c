#include "analyzer/store/note_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analyzer/core/column_layout.h"
#include "analyzer/store/column_summary.h"
#include "analyzer/store/tiles.h"

namespace tsc {
namespace {

constexpr int kCellsPerSemitone = 10;
constexpr float kSilentColumn = 1e-6f;  // column maxima at or below this are silence
constexpr double kReferencePercentile = 0.95;

// One entry per ghost interval: d semitones from the note that lights it.
struct GhostEntry {
  int d;
  float weight;
};
// Measured on rendered pieces (a flute melody: the 90th percentile of the
// peak at each interval over the note's own peak): the map lights the
// subharmonics strongly (f/2 .. f/7, 2f/3, 3f/4 ...) and some overtones.
constexpr GhostEntry kGhostProfile[] = {
    {-40, 0.17f}, {-38, 0.18f}, {-36, 0.22f}, {-34, 0.29f}, {-31, 0.40f}, {-28, 0.51f},
    {-24, 0.61f}, {-19, 0.72f}, {-16, 0.13f}, {-12, 0.86f}, {-9, 0.22f},  {-7, 0.22f},
    {-5, 0.26f},  {7, 0.36f},   {12, 0.40f},  {19, 0.44f},  {24, 0.22f},  {28, 0.12f},
};

// Per-semitone state of the onset/offset machine.
struct SemitoneTrack {
  bool active = false;
  int64_t startColumn = 0;
  int64_t lastColumn = 0;  // last column at or above the offset threshold
  int below = 0;           // columns below the offset threshold since lastColumn
  double sum = 0.0;        // strengths of the columns from start to lastColumn
  int64_t counted = 0;
};

// Semitone values of one column: the largest cell of each semitone's ten,
// when that cell is a local maximum of the column.
void PickSemitonePeaks(const float* cells, float peaks[kTrackSemitones]) {
  for (int s = 0; s < kTrackSemitones; ++s) {
    const int lo = std::max(0, s * kCellsPerSemitone - 5);
    const int hi = std::min(kNoteCount - 1, s * kCellsPerSemitone + 4);
    int best = lo;
    for (int k = lo + 1; k <= hi; ++k)
      if (cells[k] > cells[best]) best = k;
    const float v = cells[best];
    const bool leftOk = best == 0 || cells[best - 1] <= v;
    const bool rightOk = best == kNoteCount - 1 || cells[best + 1] <= v;
    peaks[s] = (leftOk && rightOk && v > 0.0f && std::isfinite(v)) ? v : 0.0f;
  }
}

// Keeps the candidates of one column that are not ghosts of stronger kept
// ones. kept[s] is set for the survivors.
//
// Low notes often show weaker than their own octave and twelfth; such a
// candidate (its twelfth at least lowNoteHarmonic of its octave, which an
// octave-below ghost of a note does not show) is ranked at its octave's
// strength, so that it comes first and explains those overtones.
void SuppressGhosts(const float peaks[kTrackSemitones], float floorLevel, const NoteTrackSettings& st,
                    bool kept[kTrackSemitones]) {
  int order[kTrackSemitones];
  float rank[kTrackSemitones];
  bool low[kTrackSemitones];
  int n = 0;
  for (int s = 0; s < kTrackSemitones; ++s) {
    kept[s] = false;
    low[s] = false;
    rank[s] = peaks[s];
    if (!(peaks[s] >= floorLevel && peaks[s] > 0.0f)) continue;
    order[n++] = s;
    if (st.lowNoteHarmonic > 0.0f && s + 19 < kTrackSemitones) {
      const float octave = peaks[s + 12];
      if (octave > peaks[s] && peaks[s] >= st.lowNoteFloor * octave &&
          peaks[s + 19] >= st.lowNoteHarmonic * octave) {
        low[s] = true;
        rank[s] = octave;
      }
    }
  }
  std::sort(order, order + n,
            [&](int a, int b) { return rank[a] > rank[b] || (rank[a] == rank[b] && a < b); });
  for (int i = 0; i < n; ++i) {
    const int s = order[i];
    float explained = 0.0f;
    for (const GhostEntry& g : kGhostProfile) {
      const int p = s - g.d;  // the note that would light s
      if (p < 0 || p >= kTrackSemitones || !kept[p]) continue;
      const bool overtoneOfLow = low[p] && (g.d == 12 || g.d == 19 || g.d == 24);
      const float e = (overtoneOfLow ? st.lowNoteOvertone : g.weight) * rank[p];
      explained = st.ghostSum ? explained + e : std::max(explained, e);
    }
    if (peaks[s] <= st.ghostMargin * explained) continue;
    // Octave-below ghost: the octave above is kept and stronger, and this
    // candidate's own third harmonic is missing.
    const int up = s + 12;
    if (up < kTrackSemitones && kept[up] && peaks[up] > peaks[s]) {
      const int third = s + 19;
      const float h = third < kTrackSemitones ? peaks[third] : 0.0f;
      if (h < st.harmonicFraction * peaks[s]) continue;
    }
    kept[s] = true;
  }
}

int VelocityOf(float strength, float reference) {
  if (!(reference > 0.0f)) return 64;
  const double r = std::min(1.0, std::max(0.0, static_cast<double>(strength) / reference));
  return std::clamp(static_cast<int>(std::lround(1.0 + 126.0 * std::sqrt(r))), 1, 127);
}

struct CacheMapContext {
  std::string folder;
  TileReader reader;
};

void ReadCacheColumn(void* ctx, int64_t column, float* out) {
  CacheMapContext* c = static_cast<CacheMapContext*>(ctx);
  ReadNoteColumn(&c->reader, c->folder, column, out);
}

}  // namespace

float GhostWeight(int d) {
  for (const GhostEntry& g : kGhostProfile)
    if (g.d == d) return g.weight;
  return 0.0f;
}

float TrackNotes(const NoteMapReader& map, const NoteTrackSettings& settings, std::vector<TrackedNote>* out) {
  out->clear();
  if (map.read == nullptr || map.columnCount <= 0) return 0.0f;
  std::vector<float> column(kColumnFloats);

  // Pass 1: the reference level.
  std::vector<float> maxima;
  maxima.reserve(static_cast<size_t>(map.columnCount));
  for (int64_t c = 0; c < map.columnCount; ++c) {
    map.read(map.ctx, c, column.data());
    float m = 0.0f;
    for (int k = 0; k < kNoteCount; ++k)
      if (std::isfinite(column[k])) m = std::max(m, column[k]);
    if (m > kSilentColumn) maxima.push_back(m);
  }
  if (maxima.empty()) return 0.0f;
  const size_t idx = std::min(maxima.size() - 1, static_cast<size_t>(kReferencePercentile * maxima.size()));
  std::nth_element(maxima.begin(), maxima.begin() + static_cast<std::ptrdiff_t>(idx), maxima.end());
  const float reference = maxima[idx];
  if (!(reference > kSilentColumn)) return 0.0f;

  const float sens = std::clamp(settings.sensitivity, 0.0f, 1.0f);
  const float onThreshold =
      reference * settings.onsetFraction * static_cast<float>(std::pow(2.0, (0.5 - sens) * 4.0));
  const float offThreshold = onThreshold * settings.offsetRatio;
  const int64_t minColumns = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(settings.minLengthSeconds / kMapColumnSeconds - 1e-9)));

  SemitoneTrack tracks[kTrackSemitones];
  float peaks[kTrackSemitones];
  bool kept[kTrackSemitones];

  auto finish = [&](int s) {
    SemitoneTrack& t = tracks[s];
    t.active = false;
    const int64_t endColumn = t.lastColumn + 1;
    if (endColumn - t.startColumn < minColumns || t.counted == 0) return;
    TrackedNote n;
    n.onset = std::max(0.0, t.startColumn * kMapColumnSeconds - settings.onsetDelaySeconds);
    n.offset =
        std::max(n.onset + kMapColumnSeconds, endColumn * kMapColumnSeconds - settings.offsetDelaySeconds);
    n.midi = kTrackFirstMidi + s;
    n.strength = static_cast<float>(t.sum / static_cast<double>(t.counted));
    n.velocity = VelocityOf(n.strength, reference);
    out->push_back(n);
  };

  // Pass 2: the notes.
  for (int64_t c = 0; c < map.columnCount; ++c) {
    map.read(map.ctx, c, column.data());
    PickSemitonePeaks(column.data(), peaks);
    float columnMax = 0.0f;
    for (float p : peaks) columnMax = std::max(columnMax, p);
    const float floorLevel = std::max(offThreshold, settings.columnFraction * columnMax);
    SuppressGhosts(peaks, floorLevel, settings, kept);

    for (int s = 0; s < kTrackSemitones; ++s) {
      SemitoneTrack& t = tracks[s];
      const bool present = kept[s] && peaks[s] >= offThreshold;
      if (!t.active) {
        if (kept[s] && peaks[s] >= onThreshold) {
          t = SemitoneTrack{};
          t.active = true;
          t.startColumn = c;
          t.lastColumn = c;
          t.sum = peaks[s];
          t.counted = 1;
        }
        continue;
      }
      if (present) {
        t.lastColumn = c;
        t.below = 0;
        t.sum += peaks[s];
        ++t.counted;
      } else if (++t.below > settings.gapColumns) {
        finish(s);
      }
    }
  }
  for (int s = 0; s < kTrackSemitones; ++s)
    if (tracks[s].active) finish(s);

  std::sort(out->begin(), out->end(), [](const TrackedNote& a, const TrackedNote& b) {
    return a.onset < b.onset || (a.onset == b.onset && a.midi < b.midi);
  });
  return reference;
}

int64_t CountMapColumns(const std::string& cacheFolder) {
  const int tiles = CountTiles(cacheFolder);
  if (tiles <= 0) return 0;
  FILE* f = std::fopen(TileFileName(cacheFolder, tiles - 1).c_str(), "rb");
  if (f == nullptr) return static_cast<int64_t>(tiles - 1) * kColumnsPerTile;
  int64_t last = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) last = std::min<int64_t>(kColumnsPerTile, size / (kColumnFloats * 4));
  }
  std::fclose(f);
  return static_cast<int64_t>(tiles - 1) * kColumnsPerTile + last;
}

int64_t TrackNotesInCache(const std::string& cacheFolder, const NoteTrackSettings& settings,
                          std::vector<TrackedNote>* out) {
  out->clear();
  CacheMapContext ctx;
  ctx.folder = cacheFolder;
  NoteMapReader map;
  map.read = ReadCacheColumn;
  map.ctx = &ctx;
  map.columnCount = CountMapColumns(cacheFolder);
  TrackNotes(map, settings, out);
  CloseTileReader(&ctx.reader);
  return map.columnCount;
}

}  // namespace tsc
