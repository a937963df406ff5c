// Cache keys, cache.wav, tiles, the column reader, the summary and the
// position search.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

using test::ReadFileBytes;
using test::TempDirTest;
using test::WriteFileBytes;
using test::WriteFileText;

class StoreTest : public TempDirTest {};

std::string KeyOf(const std::string& path) {
  std::string key;
  EXPECT_EQ(ComputeCacheKey(path, &key), 0) << path;
  return key;
}

TEST_F(StoreTest, KeysOfTheWorkedExamplesAndNameRules) {
  WriteFileText("abc.wav", "abc");
  WriteFileText("t.wav", "abcdefgh");
  EXPECT_EQ(KeyOf("abc.wav"), "abc.wav.0063626100636261C32B973F");
  EXPECT_EQ(KeyOf("t.wav"), "t.wav.CCCAC8C60C04040431C55C27");
  // A separator ends the base name, '/' or '\'; a separator at index 0 is not looked at.
  std::filesystem::create_directory("sub");
  WriteFileText("sub/abc.wav", "abc");
  EXPECT_EQ(KeyOf("sub/abc.wav"), "abc.wav.0063626100636261C32B973F");
  EXPECT_EQ(KeyOf(dir().string() + "/t.wav"), "t.wav.CCCAC8C60C04040431C55C27");
  EXPECT_EQ(CacheKeyOfBytes("C:\\music\\abc.wav", "abc", 3), "abc.wav.0063626100636261C32B973F");
  EXPECT_EQ(CacheKeyOfBytes("/abc.wav", "abc", 3), "/abc.wav.0063626100636261C32B973F");

  WriteFileText("a b&c,d.mp3", "abc");
  EXPECT_EQ(KeyOf("a b&c,d.mp3").substr(0, 12), "a_b@c@d.mp3.");
  WriteFileText("x.mp3", "");
  EXPECT_EQ(KeyOf("x.mp3"), "x.mp3.000000000000000000000000");
  // Bytes with the top bit set become 'A' + (byte & 15): 0xC3 -> 'D', 0xA9 -> 'J'.
  WriteFileText("\xC3\xA9.wav", "abc");
  EXPECT_EQ(KeyOf("\xC3\xA9.wav"), "DJ.wav.0063626100636261C32B973F");
}

TEST_F(StoreTest, KeyHashesAShortLastPieceAsAZeroPaddedWord) {
  // "abcde": words 64636261 and 00000065.
  const std::string k5 = CacheKeyOfBytes("f", "abcde", 5);
  const unsigned char padded[8] = {'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(k5, CacheKeyOfBytes("f", padded, 8));
  EXPECT_NE(k5, CacheKeyOfBytes("f", "abcd", 4));
  // The file reader agrees with the in-memory one across its read pieces.
  std::vector<unsigned char> big(200003);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  WriteFileBytes("big.bin", big.data(), big.size());
  EXPECT_EQ(KeyOf("big.bin"), CacheKeyOfBytes("big.bin", big.data(), big.size()));
}

TEST_F(StoreTest, KeysSeparateNamesAndContentsAndFailOnMissingFiles) {
  WriteFileText("a.wav", "same bytes");
  std::filesystem::create_directory("d");
  WriteFileText("d/a.wav", "same bytes");
  WriteFileText("b.wav", "same bytes");
  EXPECT_EQ(KeyOf("a.wav"), KeyOf("d/a.wav"));
  EXPECT_NE(KeyOf("a.wav"), KeyOf("b.wav"));
  std::string key = "stale";
  EXPECT_EQ(ComputeCacheKey("missing.wav", &key), -1);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(ComputeCacheKey("d", &key), -1);  // a folder is no input
}

TEST(CacheSample, RoundsAsymmetricallyAndClampsAt32766) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32766},      {-1.0f, -32765},      {2.0f, 32766},    {-5.0f, -32765}, {0.0f, 0},
      {0.5f, 16384},      {-1.7f / 32768, -1},  {1.7f / 32768, 2}, {-0.2f / 32768, 0},
      {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheSampleFromFloat(c.in), c.out) << c.in;
}

// Writes a "wfrm" record of `frames` frames whose first float is f(i).
template <typename F>
void WriteWfrm(const std::string& path, int64_t frames, F f) {
  std::vector<float> v(static_cast<size_t>(2 * frames));
  for (int64_t i = 0; i < frames; ++i) {
    v[2 * i] = f(i);
    v[2 * i + 1] = 0.0f;
  }
  WriteFileBytes(path, v.data(), v.size() * sizeof(float));
}

uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(StoreTest, CacheWavDropsTheEdgesAndHasACanonicalHeader) {
  struct Case {
    int64_t frames;
    int64_t samples;
  } cases[] = {{0, 0}, {100, 0}, {4608, 0}, {4609, 1}, {20000, 20000 - 4608}};
  for (const Case& c : cases) {
    WriteWfrm("wfrm", c.frames, [](int64_t i) { return static_cast<float>(i) / 32768.0f; });
    ASSERT_EQ(BuildCacheWav("wfrm", "cache.wav"), 1);
    const auto b = ReadFileBytes("cache.wav");
    ASSERT_EQ(static_cast<int64_t>(b.size()), 44 + 2 * c.samples) << c.frames;
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(Le32(b, 4), 36 + 2 * c.samples);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(Le32(b, 16), 16u);
    EXPECT_EQ(Le32(b, 20), 1u | 1u << 16);  // PCM, one channel
    EXPECT_EQ(Le32(b, 24), 44100u);
    EXPECT_EQ(Le32(b, 28), 88200u);
    EXPECT_EQ(Le32(b, 32), 2u | 16u << 16);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(Le32(b, 40), 2 * c.samples);
    if (c.samples > 0) {
      // Sample i comes from frame 2304 + i: value (2304 + i) / 32768 -> 2304 + i.
      EXPECT_EQ(b[44] | b[45] << 8, 2304);
      const size_t last = 44 + 2 * (c.samples - 1);
      EXPECT_EQ(b[last] | b[last + 1] << 8, std::min<int64_t>(2304 + c.samples - 1, 32766));
    }
    EXPECT_TRUE(test::TempFilesIn(".").empty());
  }
  // A missing record gives a header without samples.
  std::filesystem::remove("wfrm");
  ASSERT_EQ(BuildCacheWav("wfrm", "cache.wav"), 1);
  EXPECT_EQ(ReadFileBytes("cache.wav").size(), 44u);
}

NoteColumnInput FrameInput(const std::vector<float>& notes, float level, const std::vector<double>& area,
                           uint64_t counter, const std::vector<float>& ring) {
  NoteColumnInput in;
  in.notes = notes.data();
  in.level = level;
  in.logArea = area.data();
  in.sampleCounter = counter;
  in.synthRing = ring.data();
  in.hop = 256;
  return in;
}

TEST(NoteColumn, LayoutAndLevelMeter) {
  std::vector<float> notes(720);
  for (int i = 0; i < 720; ++i) notes[i] = 0.001f * i;
  std::vector<double> area(65);
  for (int j = 0; j <= 64; ++j) area[j] = j + 0.5;
  std::vector<float> ring(65536, 0.0f);
  float col[kColumnFloats];

  // Level v -> meter cell 730 + trunc(19 t), t = ln(1000 v + 1) / ln(63.5) in [0, 1].
  struct Meter {
    float v;
    int cell;
  } meters[] = {{0.0f, 730}, {-1.0f, 730}, {NAN, 730}, {0.0625f, 749}, {100.0f, 749},
                {static_cast<float>((std::sqrt(63.5) - 1) / 1000 * 1.0001), 739}};
  for (const Meter& m : meters) {
    FillNoteColumn(FrameInput(notes, m.v, area, 257, ring), col);
    for (int c = 730; c < 750; ++c) {
      const float want = c == 730 ? 0.2f : (c == m.cell ? 0.1f : 0.0f);
      EXPECT_EQ(col[c], want) << "v=" << m.v << " cell " << c;
    }
  }
  FillNoteColumn(FrameInput(notes, 0.0f, area, 513, ring), col);
  for (int i = 0; i < 720; ++i) ASSERT_EQ(col[i], notes[i]);
  for (int c = 720; c < 730; ++c) EXPECT_EQ(col[c], 0.0f);
  for (int j = 0; j < 64; ++j)
    for (int k = 0; k < 4; ++k) ASSERT_EQ(col[750 + 4 * j + k], static_cast<float>(0.1 * (j + 1.5)));
  for (int c = 1006; c < 1023; ++c) EXPECT_EQ(col[c], 0.0f);
  EXPECT_EQ(col[1023], 513.0f);
}

class TileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folder_ = (dir() / "Cache" / "k").string();
    ASSERT_EQ(CreateCacheFolder(folder_), 0);
  }
  // Writes `count` frames through a writer; frame f has note cell 0 = f and
  // position 1 + 256 f. Returns the writer's tile count.
  int WriteFrames(int count) {
    CacheWriter* w = new CacheWriter();
    w->jobFolder = dir().string();
    w->cacheFolder = folder_;
    w->wfrm = std::fopen("wfrm", "wb");
    std::vector<float> notes(720, 0.0f), ring(65536);
    for (int i = 0; i < 65536; ++i) ring[i] = static_cast<float>(i);
    std::vector<double> area(65, 0.0);
    for (int f = 0; f < count; ++f) {
      notes[0] = static_cast<float>(f);
      WriteNoteColumn(w, FrameInput(notes, 0.0f, area, 1 + 256 * static_cast<uint64_t>(f), ring));
    }
    const uint64_t timers[5] = {0, 0, 0, 0, 0};
    (void)FinishCache(w, "input.wav", timers);
    const int tiles = w->tilesWritten;
    delete w;
    return tiles;
  }
  std::string folder_;
};

TEST_F(TileTest, FramesFillTilesOf640Columns) {
  struct Case {
    int frames;
    std::vector<uintmax_t> sizes;
  } cases[] = {{1, {4096}}, {640, {2621440}}, {641, {2621440, 4096}}};
  for (const Case& c : cases) {
    EXPECT_EQ(WriteFrames(c.frames), static_cast<int>(c.sizes.size()));
    EXPECT_EQ(CountTiles(folder_), static_cast<int>(c.sizes.size()));
    for (size_t t = 0; t < c.sizes.size(); ++t)
      EXPECT_EQ(std::filesystem::file_size(TileFileName(folder_, static_cast<int>(t))), c.sizes[t]);
  }
  // A shorter analysis of the same input removes the tiles it did not write.
  EXPECT_EQ(WriteFrames(3), 1);
  EXPECT_FALSE(std::filesystem::exists(TileFileName(folder_, 1)));
  EXPECT_EQ(CountTiles(folder_), 1);
}

TEST_F(TileTest, WfrmHoldsEveryRingSampleOnceOneBehindTheNewest) {
  WriteFrames(3);  // counters 1, 257, 513: ring entries 65280 ... 65535, then 0 ... 511
  const auto b = ReadFileBytes("wfrm");
  ASSERT_EQ(b.size(), 3u * 256 * 8);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), b.size());
  for (int i = 0; i < 768; ++i) {
    const float want = static_cast<float>((i + 65280) % 65536);
    ASSERT_EQ(v[2 * i], want) << i;
    ASSERT_EQ(v[2 * i + 1], 0.0f);
  }
  // cache.wav has the frames less 4608: none here.
  EXPECT_EQ(std::filesystem::file_size(folder_ + "/cache.wav"), 44u);
}

TEST_F(TileTest, ColumnReaderReadsZerosOutsideTheTilesAndFollowsAGrowingTile) {
  WriteFrames(645);
  TileReader r;
  float col[kColumnFloats];
  struct Case {
    int64_t column;
    int real;
    float cell0;
  } cases[] = {{0, 1, 0.0f}, {639, 1, 639.0f}, {640, 1, 640.0f}, {644, 1, 644.0f}, {645, 0, 0.0f},
               {1279, 0, 0.0f}, {1280, 0, 0.0f}, {-1, 0, 0.0f}, {3, 1, 3.0f}};
  for (const Case& c : cases) {
    col[0] = -7.0f;
    col[1023] = -7.0f;
    EXPECT_EQ(ReadNoteColumn(&r, folder_, c.column, col), c.real) << c.column;
    EXPECT_EQ(col[0], c.cell0) << c.column;
    EXPECT_EQ(col[1023], c.real ? 1.0f + 256.0f * c.column : 0.0f) << c.column;
  }
  // A tile that grows after the reader opened it.
  const std::string t1 = TileFileName(folder_, 1);
  ASSERT_EQ(ReadNoteColumn(&r, folder_, 645, col), 0);
  std::vector<float> extra(kColumnFloats, 0.0f);
  extra[0] = 99.0f;
  FILE* f = std::fopen(t1.c_str(), "ab");
  std::fwrite(extra.data(), 4, kColumnFloats, f);
  std::fclose(f);
  EXPECT_EQ(ReadNoteColumn(&r, folder_, 645, col), 1);
  EXPECT_EQ(col[0], 99.0f);
  CloseTileReader(&r);
}

TEST(ColumnSummary, PeaksAreaAndPosition) {
  std::vector<float> col(kColumnFloats, 0.0f);
  for (int c = 100; c <= 104; ++c) col[c] = 0.5f + c;  // run of five: entries 101, 102, 103
  col[300] = 1.0f;                                     // lone cell: no entry
  col[301] = 1e-5f;                                    // not above 1e-5
  col[302] = 1.0f;
  for (int i = 0; i < 64; ++i) col[750 + 4 * i] = 0.01f * i;
  col[1023] = 10.9f;
  ColumnSummary s;
  SummariseColumn(col.data(), &s);
  EXPECT_EQ(s.peakCell[0], 101.0f);
  EXPECT_EQ(s.peakCell[1], 102.0f);
  EXPECT_EQ(s.peakCell[2], 103.0f);
  EXPECT_EQ(s.peakStrength[0], 101.5f);
  EXPECT_EQ(s.peakStrength[2], 103.5f);
  for (int k = 3; k < kSummaryPeaks; ++k) EXPECT_EQ(s.peakCell[k] + s.peakStrength[k], 0.0f);
  EXPECT_EQ(s.position, 10);
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(s.area[i], 10.0f * 0.01f * i);

  // A broad run stops after 16 entries; the scan covers cells 1 ... 718.
  std::fill(col.begin(), col.begin() + 720, 1.0f);
  SummariseColumn(col.data(), &s);
  EXPECT_EQ(s.peakCell[0], 1.0f);
  EXPECT_EQ(s.peakCell[15], 16.0f);
}

TEST_F(TileTest, LookUpLoadsSourceTilesAndSummary) {
  WriteFrames(700);
  const std::string wav = folder_ + "/cache.wav";
  LoadedInput in;
  // A folder without cache.wav, and a cache.wav shorter than its header, are misses.
  std::filesystem::remove(wav);
  EXPECT_EQ(LoadCachedInput(folder_, &in), -1);
  WriteFileText(wav, "RIFF");
  EXPECT_EQ(LoadCachedInput(folder_, &in), -1);

  // A "cache.wav" whose length does not fit the tiles' 700 columns is a miss.
  WriteWfrm("wfrm", 4608 + 3, [](int64_t) { return 0.25f; });
  ASSERT_EQ(BuildCacheWav("wfrm", wav), 1);
  EXPECT_EQ(LoadCachedInput(folder_, &in), -1);

  WriteWfrm("wfrm", 700 * 256, [](int64_t i) { return i == 2304 ? 1.0f : (i == 2305 ? -1.0f : 0.25f); });
  ASSERT_EQ(BuildCacheWav("wfrm", wav), 1);
  ASSERT_EQ(LoadCachedInput(folder_, &in), 0);
  ASSERT_EQ(in.sourceCount, 700 * 256 - 4608);
  EXPECT_EQ(in.source[0], 32766.0f / 32768.0f);
  EXPECT_EQ(in.source[1], -32765.0f / 32768.0f);
  EXPECT_EQ(in.source[2], 8192.0f / 32768.0f);  // 0.25 x 32768 + 0.5 truncated
  EXPECT_EQ(in.tileCount, 2);
  ASSERT_EQ(in.summaryCount, 700);
  EXPECT_EQ(in.summary[0].position, 1);
  EXPECT_EQ(in.summary[699].position, 1 + 256 * 699);
  FreeLoadedInput(&in);
  EXPECT_EQ(in.source, nullptr);
  EXPECT_EQ(DeleteCacheWav(folder_), 0);
  EXPECT_EQ(LoadCachedInput(folder_, &in), -1);
}

TEST_F(TileTest, PositionSearch) {
  WriteFrames(700);  // positions 1 + 256 f
  struct Case {
    double pos;
    int64_t column;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {257, 1}, {1 + 256.0 * 650, 650}, {1 + 256.0 * 699, 699},
               {2 + 256.0 * 699, -1}, {1e12, -1}};
  for (const Case& c : cases) EXPECT_EQ(FindColumnAtPosition(folder_, c.pos), c.column) << c.pos;
  EXPECT_EQ(FindColumnAtPosition((dir() / "nowhere").string(), 0), -1);
}

}  // namespace
}  // namespace tsc
