// AnalyseBlock against AnalyseSample: every frame's results, the resynthesis
// and the engine's end state are the same bytes for any thread count, batch
// size and block division.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "analyzer/core/denormals.h"
#include "analyzer/engine/engine_internal.h"
#include "analyzer/engine/engine_options.h"
#include "bench/chord_signal.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

// Everything the tile writer takes from one frame, as bytes.
struct FrameRecord {
  std::vector<float> notes;
  float level;
  // Holds kLpcOrder + 1 values; operator== compares by notes' size, relying on Record always
  // filling this count.
  std::vector<double> logArea;
  // The engine's sample counter when the frame completed.
  uint64_t counter;
  std::vector<float> output;  // the hop of resynthesis behind the frame's sample

  // Compares raw bytes with memcmp, so -0.0 against 0.0, or different NaN bit patterns, count as
  // differences where float == would not.
  bool operator==(const FrameRecord& o) const {
    return notes.size() == o.notes.size() &&
           std::memcmp(notes.data(), o.notes.data(), notes.size() * sizeof(float)) == 0 &&
           std::memcmp(&level, &o.level, sizeof level) == 0 &&
           std::memcmp(logArea.data(), o.logArea.data(), logArea.size() * sizeof(double)) == 0 &&
           counter == o.counter && output.size() == o.output.size() &&
           std::memcmp(output.data(), o.output.data(), output.size() * sizeof(float)) == 0;
  }
};

FrameRecord Record(const AnalysisEngine* e) {
  FrameRecord r;
  r.notes.assign(EngineNoteVector(e), EngineNoteVector(e) + kNoteCount);
  r.level = EngineLevel(e);
  r.logArea.assign(EngineLogArea(e), EngineLogArea(e) + kLpcOrder + 1);
  r.counter = EngineSampleCounter(e);
  // With c = 257 and a hop of 256, this reads ring indices 0 through 255, the hop ending two
  // samples before the counter. Unsigned wrap while c is small is harmless because the mask takes
  // the index modulo the power-of-two ring size.
  const uint64_t c = r.counter;
  for (uint64_t i = 0; i < static_cast<uint64_t>(kEngineHop); ++i)
    r.output.push_back(EngineAudioRing(e)[(c + i - kEngineHop - 1) & (kAudioRingSize - 1)]);
  return r;
}

// The callback handed to AnalyseBlock; user is the vector of records passed alongside it.
void Collect(void* user, const AnalysisEngine* e) {
  static_cast<std::vector<FrameRecord>*>(user)->push_back(Record(e));
}

class AnalyseBlockTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The engine files must be in the directory before any CreateAnalysisEngine call.
    test::PrepareEngineData(dir());
  }
  // Keeps the flush-to-zero mode set for the whole test and restores it afterwards, so the
  // per-sample reference and every block run compute under the same floating-point mode.
  ScopedFlushDenormals flush_;
};

// The whole ring and the counter after the run.
std::vector<float> EndRing(const AnalysisEngine* e) {
  return std::vector<float>(EngineAudioRing(e), EngineAudioRing(e) + kAudioRingSize);
}

TEST_F(AnalyseBlockTest, SameBytesAsPerSampleForAnyThreadsBatchAndBlocks) {
  // Four seconds of the benchmark's chords: two full cycles of its chord
  // changes, 689 frames.
  const std::vector<float> x = bench::ChordSignal(4.0);

  AnalysisEngine* ref = CreateAnalysisEngine(dir());
  ASSERT_NE(ref, nullptr);
  std::vector<FrameRecord> expected;
  for (float v : x) {
    if (AnalyseSample(ref, v)) expected.push_back(Record(ref));
  }
  // One frame per hop, the first falling on sample 0, gives ceil(N / hop) frames.
  ASSERT_EQ(expected.size(), (x.size() + kEngineHop - 1) / kEngineHop);
  // The end ring and counter are taken before the engine is freed, to compare against every block
  // run.
  const std::vector<float> expectedRing = EndRing(ref);
  const uint64_t expectedCounter = EngineSampleCounter(ref);
  FreeAnalysisEngine(ref);

  struct Case {
    int threads, batch, block;
  };
  // Blocks smaller than a hop, odd sizes, whole batches and the whole input.
  const Case cases[] = {{1, 1, 1152}, {1, 16, 4096}, {2, 16, 1152}, {4, 7, 333}, {2, 32, 100000}, {3, 5, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << " batch " << c.batch << " block "
                                    << c.block);
    AnalysisEngine* e = CreateAnalysisEngine(dir());
    ASSERT_NE(e, nullptr);
    // A return of 1 means the batch size and thread count were accepted.
    ASSERT_EQ(ConfigureEngineBatch(e, c.batch, c.threads, 0), 1);
    std::vector<FrameRecord> got;
    int frames = 0;
    for (size_t i = 0; i < x.size(); i += static_cast<size_t>(c.block)) {
      // The last block is whatever remains: with block 333, the final call gets the remainder of
      // the input.
      const int n = static_cast<int>(std::min(x.size() - i, static_cast<size_t>(c.block)));
      // AnalyseBlock returns the number of frames it completed and calls Collect once for each of
      // them.
      frames += AnalyseBlock(e, x.data() + i, n, Collect, &got);
    }
    EXPECT_EQ(frames, static_cast<int>(expected.size()));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t f = 0; f < got.size(); ++f) ASSERT_TRUE(got[f] == expected[f]) << "frame " << f;
    EXPECT_EQ(EngineSampleCounter(e), expectedCounter);
    EXPECT_TRUE(EndRing(e) == expectedRing);
    // The note-detect timer must count each frame exactly once, however frames are batched across
    // threads.
    EXPECT_EQ(EngineStageTimer(e, kTimerNoteDetect)->count, expected.size());
    FreeAnalysisEngine(e);
  }
}

TEST_F(AnalyseBlockTest, MixesWithAnalyseSampleAndReadsTheCompressionPerFrame) {
  // The option is process-wide, so its value is saved here and restored after both runs.
  const float saved = GlobalEngineOptions().compressionDb.load();
  const std::vector<float> x = bench::ChordSignal(1.0);
  // 20000 / 256 = 78.125, so the switch to the block path falls part-way through a hop.
  const size_t half = 20000;  // not on a hop boundary
  // The slideband compression changes between the two halves.
  auto run = [&](bool block, std::vector<FrameRecord>* out) {
    // Reset at the start of each run, so both runs see 10 dB up to the same sample and 30 dB after
    // it.
    GlobalEngineOptions().compressionDb = 10.0f;
    AnalysisEngine* e = CreateAnalysisEngine(dir());
    // A failed creation leaves the run empty, and the size check below then fails the test.
    if (e == nullptr) return;
    ConfigureEngineBatch(e, 8, 2, 0);
    for (size_t i = 0; i < half; ++i)
      if (AnalyseSample(e, x[i])) out->push_back(Record(e));
    // Set between the halves. The block run matches the per-sample run only if each frame inside
    // AnalyseBlock takes the value current at that frame.
    GlobalEngineOptions().compressionDb = 30.0f;
    if (block) {
      AnalyseBlock(e, x.data() + half, static_cast<int>(x.size() - half), Collect, out);
    } else {
      for (size_t i = half; i < x.size(); ++i)
        if (AnalyseSample(e, x[i])) out->push_back(Record(e));
    }
    FreeAnalysisEngine(e);
  };
  std::vector<FrameRecord> a, b;
  run(false, &a);
  run(true, &b);
  GlobalEngineOptions().compressionDb = saved;
  ASSERT_EQ(a.size(), b.size());
  // Guards against two equal but near-empty runs passing trivially.
  ASSERT_GT(a.size(), 100u);
  for (size_t f = 0; f < a.size(); ++f) ASSERT_TRUE(a[f] == b[f]) << "frame " << f;
}

}  // namespace
}  // namespace tsc
