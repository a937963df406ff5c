#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/engine/note_patterns.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

TEST(MakeWindowedCosine, CentredCosineUnderBellWindow) {
  std::vector<double> out(64, 99.0);
  const int N = MakeWindowedCosine(out.data(), 20.0, 0.1, 0.0);
  EXPECT_EQ(N, 21);
  EXPECT_DOUBLE_EQ(out[10], 1.0);  // phase 0 and window 1 at the centre
  for (int i = 0; i <= 10; ++i) EXPECT_NEAR(out[10 - i], out[10 + i], 1e-12) << i;
  EXPECT_NEAR(out[0], 0.0, 1e-12);  // window edge
  EXPECT_EQ(out[21], 99.0);          // beyond count: untouched

  // An offset moves the window, not the cosine's phase, and extends count.
  std::fill(out.begin(), out.end(), 99.0);
  MakeWindowedCosine(out.data(), 20.0, 0.25, 5.0);
  EXPECT_EQ(out[26], 99.0);  // count = trunc(21 + 0.5 + 5) = 26
  EXPECT_NE(out[25], 99.0);
  EXPECT_EQ(out[0], 0.0);    // t < -pi: outside the shifted window
  EXPECT_NEAR(out[15], 0.0, 1e-12);  // cos(2 pi * 5 * 0.25) = 0 at the window centre
  // With f = 0 only the window remains: 1 at n + ofs, symmetric around it.
  std::fill(out.begin(), out.end(), 99.0);
  MakeWindowedCosine(out.data(), 20.0, 0.0, 5.0);
  EXPECT_DOUBLE_EQ(out[15], 1.0);
  for (int i = 1; i <= 10; ++i) EXPECT_NEAR(out[15 - i], out[15 + i], 1e-12) << i;
}

TEST(NotePatterns, WindowSearchEndsAtFiftyOneAndAHalfPeriods) {
  EXPECT_DOUBLE_EQ(FindMinimumWindowPeriods(44100.0f, nullptr), 51.5);
}

TEST(NotePatterns, WorkedWindowsAndBands) {
  const NoteWindow w0 = NoteFundamentalWindow(0, 44100.0f, 51.5);
  EXPECT_NEAR(w0.length, 4980.7, 0.05);
  EXPECT_NEAR(w0.scale, 0.0603, 0.0001);
  EXPECT_NEAR(NoteFundamentalWindow(300, 44100.0f, 51.5).scale, 0.522, 0.001);
  // About 288 Hz and up keep their full 51.5-period windows.
  EXPECT_LT(NoteFundamentalWindow(406, 44100.0f, 51.5).scale, 1.0);
  EXPECT_EQ(NoteFundamentalWindow(407, 44100.0f, 51.5).scale, 1.0);

  struct Case {
    int note;
    double loB, hiB;
  };
  const Case cases[] = {
      {0, 40.87, 163.47},
      {300, 664.64, 1695.32},
      {399, 1382.21, 2043.36},  // integer n/20: the lower edge still follows harmonic 27
      {400, 1430.35, 2043.36},  // from here 7700 ... 11000 Hz
      {719, 1430.35, 2043.36},
  };
  for (const Case& c : cases) {
    const NoteBand b = NotePatternBand(c.note, 44100.0f);
    EXPECT_NEAR(b.loB, c.loB, 0.01) << c.note;
    EXPECT_NEAR(b.hiB, c.hiB, 0.01) << c.note;
  }
}

class NotePatzFile : public tsc::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    test::PrepareEngineData(dir());
    bytes_ = test::ReadFileBytes(dir() / kNotePatzName);
    ASSERT_EQ(bytes_.size(), kNotePatzBytes);
  }
  const float* pattern(int n) const {
    return reinterpret_cast<const float*>(bytes_.data()) + static_cast<size_t>(n) * kPatternBins;
  }
  int32_t length(int n) const {
    int32_t v;
    std::memcpy(&v, bytes_.data() + kNotePatzPatternBytes + 4 * n, 4);
    return v;
  }
  std::vector<unsigned char> bytes_;
};

TEST_F(NotePatzFile, LengthsFollowTheBandAndPatternsEndThere) {
  for (int n = 0; n < kNoteCount; ++n) {
    const int len = length(n);
    ASSERT_EQ(len % 4, 0) << n;
    ASSERT_GE(len, 4) << n;
    ASSERT_LE(len, kPatternMaxLength) << n;
    const int firstOut = static_cast<int>(std::floor(NotePatternBand(n, 44100.0f).hiB)) + 1;
    EXPECT_EQ(len, std::min((firstOut + 3) & ~3, kPatternMaxLength)) << n;
    for (int k = firstOut; k < kPatternBins; ++k) ASSERT_EQ(pattern(n)[k], 0.0f) << n << " " << k;
    EXPECT_NE(pattern(n)[firstOut - 1], 0.0f) << n;
  }
}

TEST_F(NotePatzFile, TemplatePeaksAtTheNotesHarmonics) {
  // The lag window sits one fundamental period away from lag 0, so inside
  // the band the template is a comb: positive at the note's harmonics,
  // negative half-way between them.
  for (int n : {120, 300, 480, 600}) {
    const double base = NoteFrequency(n) * 8192.0 / 44100.0;
    const NoteBand band = NotePatternBand(n, 44100.0f);
    const int h = static_cast<int>(std::ceil(band.loB / base));
    const int onBin = static_cast<int>(std::lround(h * base));
    const int offBin = static_cast<int>(std::lround((h + 0.5) * base));
    EXPECT_GT(pattern(n)[onBin], 0.0f) << n;
    EXPECT_LT(pattern(n)[offBin], 0.0f) << n;
  }
}

TEST_F(NotePatzFile, ComputationDoesNotDependOnThreadCount) {
  std::vector<float> patterns(static_cast<size_t>(kNoteCount) * kPatternBins);
  std::vector<int32_t> lengths(kNoteCount);
  const std::filesystem::path diagnostics = dir();
  ComputeNotePatterns(patterns.data(), lengths.data(), 44100.0f, 1, &diagnostics);
  EXPECT_EQ(std::memcmp(patterns.data(), bytes_.data(), kNotePatzPatternBytes), 0);
  EXPECT_EQ(std::memcmp(lengths.data(), bytes_.data() + kNotePatzPatternBytes, kNotePatzLengthBytes), 0);

  // The diagnostics asked for: one window line per note, the search ratios.
  std::ifstream lines(dir() / "winlngz.txt");
  std::string first, line, last;
  std::getline(lines, first);
  int count = 1;
  while (std::getline(lines, line)) {
    last = line;
    ++count;
  }
  EXPECT_EQ(count, kNoteCount);
  EXPECT_EQ(first.rfind("microtone=0 basefrq=27.5 ofs=0 winlng=4980.7", 0), 0u) << first;
  EXPECT_EQ(last.rfind("microtone=719 basefrq=", 0), 0u) << last;
  EXPECT_EQ(test::ReadFileBytes(dir() / "winsin").size(), 506u * 8);  // ratios up to i = 505
}

TEST_F(NotePatzFile, CompleteFileIsLoadedShortOrDamagedFileIsRebuilt) {
  std::vector<float> patterns(static_cast<size_t>(kNoteCount) * kPatternBins);
  std::vector<int32_t> lengths(kNoteCount);
  // A complete file is taken as it is (a marker survives); a longer one too.
  auto marked = bytes_;
  const float marker = 12345.0f;
  std::memcpy(marked.data() + 4 * 100, &marker, 4);
  marked.push_back(7);
  test::WriteFileBytes(dir() / kNotePatzName, marked.data(), marked.size());
  EXPECT_EQ(BuildNotePatterns(patterns.data(), lengths.data(), 44100.0f, dir()), 1);
  EXPECT_EQ(patterns[100], marker);

  // One byte less: recomputed and saved whole again.
  test::WriteFileBytes(dir() / kNotePatzName, marked.data(), kNotePatzBytes - 1);
  EXPECT_EQ(BuildNotePatterns(patterns.data(), lengths.data(), 44100.0f, dir()), 2);
  EXPECT_EQ(test::ReadFileBytes(dir() / kNotePatzName), bytes_);

  // Lengths that would reach past a pattern row are refused as damage.
  auto damaged = bytes_;
  const int32_t bad = 1 << 20;
  std::memcpy(damaged.data() + kNotePatzPatternBytes + 4 * 5, &bad, 4);
  test::WriteFileBytes(dir() / kNotePatzName, damaged.data(), damaged.size());
  EXPECT_EQ(BuildNotePatterns(patterns.data(), lengths.data(), 44100.0f, dir()), 2);
  EXPECT_EQ(lengths[5], length(5));
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == kNotePatzName || name == "hrmDet.bin" || name == "mallocLog.txt") << name;
  }
}

}  // namespace
}  // namespace tsc
