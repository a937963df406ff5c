// MP3 decoding through libmad: files made with lame at run time.
#include <gtest/gtest.h>

#include <random>

#include "analyzer/audio/mp3_decoder.h"
#include "tests/common/test_util.h"
#include "tests/decoders/decoder_fixtures.h"

namespace tsc {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// Collects every block the decoder hands on.
struct Collected {
  std::vector<double> left, right;
  std::vector<uint32_t> rates;
  std::vector<int> channels;
  int blocks = 0;
  int stopAfter = -1;  // return kPcmSinkStop after this many blocks
  bool tooLong = false;
};

int Collect(void* user, const PcmBlock* b) {
  auto* c = static_cast<Collected*>(user);
  ++c->blocks;
  if (b->length > kPcmBlockMax) c->tooLong = true;
  c->rates.push_back(b->sampleRate);
  c->channels.push_back(b->channels);
  for (int i = 0; i < b->length; ++i) {
    c->left.push_back(b->left[i] / double(1 << kPcmFracBits));
    if (b->channels == 2) c->right.push_back(b->right[i] / double(1 << kPcmFracBits));
  }
  return c->blocks == c->stopAfter ? kPcmSinkStop : kPcmSinkContinue;
}

class Mp3DecoderTest : public test::TempDirTest {
 protected:
  // Encodes a tone (one frequency per channel) of `frames` frames to `mp3`.
  void MakeMp3(const std::string& mp3, int rate, const std::vector<double>& freqs, int frames) {
    test::WriteWav16("tone.wav", rate, static_cast<int>(freqs.size()), test::SineFrames16(rate, frames, freqs));
    std::vector<std::string> args = {"lame", "--quiet", "-b", "128"};
    if (freqs.size() == 1) args.insert(args.end(), {"-m", "m"});
    args.insert(args.end(), {"--resample", std::to_string(rate / 1000.0), "tone.wav", mp3});
    ASSERT_EQ(test::RunTool(args), 0) << "lame failed";
  }
};

TEST_F(Mp3DecoderTest, MonoAndStereoTonesDecodeToTheirChannelsAndPitch) {
  TSC_REQUIRE_TOOL("lame");
  struct Case {
    std::vector<double> freqs;
  } cases[] = {{{440.0}}, {{440.0, 660.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freqs.size());
    const int frames = 44100;
    MakeMp3("tone.mp3", 44100, c.freqs, frames);
    Collected got;
    Mp3Stats stats;
    testing::internal::CaptureStderr();
    ASSERT_EQ(DecodeMp3File("tone.mp3", Collect, &got, &stats), kMp3Decoded);
    const std::string err = testing::internal::GetCapturedStderr();

    // Exactly one description line, for the first frame.
    const std::string mode = c.freqs.size() == 1 ? "mono" : "stereo";
    EXPECT_EQ(err.find("MPEG 1.0 layer III, 128 kbit/s, 44100 Hz "), 0u) << err;
    EXPECT_NE(err.find(mode), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    EXPECT_FALSE(got.tooLong);
    EXPECT_EQ(stats.blocks, got.blocks);
    EXPECT_EQ(stats.frames, got.blocks);
    for (int ch : got.channels) ASSERT_EQ(ch, static_cast<int>(c.freqs.size()));
    for (uint32_t r : got.rates) ASSERT_EQ(r, 44100u);
    // The encoder adds its delay and padding: whole frames of 1152, at least
    // the source's length.
    EXPECT_EQ(got.left.size() % 1152, 0u);
    EXPECT_GE(got.left.size(), static_cast<size_t>(frames));
    EXPECT_LE(got.left.size(), static_cast<size_t>(frames + 4 * 1152));
    std::vector<double> mid(got.left.begin() + 4096, got.left.begin() + 40000);
    EXPECT_NEAR(test::ToneFrequency(mid, 44100), c.freqs[0], 1.0);
    if (c.freqs.size() == 2) {
      ASSERT_EQ(got.right.size(), got.left.size());
      std::vector<double> r(got.right.begin() + 4096, got.right.begin() + 40000);
      EXPECT_NEAR(test::ToneFrequency(r, 44100), c.freqs[1], 1.0);
    } else {
      EXPECT_TRUE(got.right.empty());
    }
  }
}

TEST_F(Mp3DecoderTest, FortyEightKiloHertzBlocksKeepTheirRate) {
  TSC_REQUIRE_TOOL("lame");
  MakeMp3("tone48.mp3", 48000, {1000.0}, 24000);
  Collected got;
  testing::internal::CaptureStderr();
  ASSERT_EQ(DecodeMp3File("tone48.mp3", Collect, &got, nullptr), kMp3Decoded);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(", 48000 Hz mono"), std::string::npos);
  ASSERT_GT(got.blocks, 0);
  for (uint32_t r : got.rates) EXPECT_EQ(r, 48000u);
  std::vector<double> mid(got.left.begin() + 4096, got.left.begin() + 20000);
  EXPECT_NEAR(test::ToneFrequency(mid, 48000), 1000.0, 2.0);
}

TEST_F(Mp3DecoderTest, Id3v1TrailerShortensTheLengthOnly) {
  TSC_REQUIRE_TOOL("lame");
  MakeMp3("plain.mp3", 44100, {440.0}, 22050);
  std::vector<unsigned char> bytes = ReadFileBytes("plain.mp3");
  std::vector<unsigned char> tagged = bytes;
  unsigned char tag[128] = {'T', 'A', 'G', 'S', 'o', 'n', 'g'};
  tagged.insert(tagged.end(), tag, tag + 128);
  WriteFileBytes("tagged.mp3", tagged.data(), tagged.size());
  // "TAG" anywhere but at the start of the last 128 bytes is not a trailer.
  std::vector<unsigned char> near = tagged;
  near.push_back(0);
  WriteFileBytes("near.mp3", near.data(), near.size());

  EXPECT_EQ(Mp3AudioLength("plain.mp3"), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(Mp3AudioLength("tagged.mp3"), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(Mp3AudioLength("near.mp3"), static_cast<int64_t>(near.size()));
  EXPECT_EQ(Mp3AudioLength("missing.mp3"), -1);

  Collected a, b;
  testing::internal::CaptureStderr();
  ASSERT_EQ(DecodeMp3File("plain.mp3", Collect, &a, nullptr), kMp3Decoded);
  Mp3Stats st;
  ASSERT_EQ(DecodeMp3File("tagged.mp3", Collect, &b, &st), kMp3Decoded);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.length, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(a.left, b.left);
}

TEST_F(Mp3DecoderTest, SinkStopEndsTheDecode) {
  TSC_REQUIRE_TOOL("lame");
  MakeMp3("tone.mp3", 44100, {440.0}, 44100);
  Collected got;
  got.stopAfter = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(DecodeMp3File("tone.mp3", Collect, &got, nullptr), kMp3Stopped);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.blocks, 3);
}

TEST_F(Mp3DecoderTest, MissingFileIsReported) {
  Collected got;
  EXPECT_EQ(DecodeMp3File("nothere.mp3", Collect, &got, nullptr), kMp3OpenFailed);
  EXPECT_EQ(got.blocks, 0);
}

// Damage never crashes or hangs the decoder: a truncated file gives the
// frames before the cut, a damaged middle is skipped, garbage and an empty
// file give (almost) nothing.
TEST_F(Mp3DecoderTest, DamagedInputsDecodeWhatCanBeDecoded) {
  TSC_REQUIRE_TOOL("lame");
  MakeMp3("tone.mp3", 44100, {440.0}, 88200);
  const std::vector<unsigned char> good = ReadFileBytes("tone.mp3");
  Collected whole;
  testing::internal::CaptureStderr();
  ASSERT_EQ(DecodeMp3File("tone.mp3", Collect, &whole, nullptr), kMp3Decoded);
  testing::internal::GetCapturedStderr();

  std::mt19937 rng(7);
  std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2 + 77);
  std::vector<unsigned char> holed = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 2000; ++i) holed[i] = static_cast<unsigned char>(rng());
  std::vector<unsigned char> garbage(300000);
  for (auto& b : garbage) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> sync(200000, 0xFF);  // endless sync words, no valid header

  struct Case {
    const char* name;
    const std::vector<unsigned char>* bytes;
    int minBlocks, maxBlocks;
  } cases[] = {
      {"truncated.mp3", &truncated, whole.blocks / 2 - 3, whole.blocks / 2 + 1},
      {"holed.mp3", &holed, whole.blocks - 8, whole.blocks},
      {"garbage.mp3", &garbage, 0, 1000},
      {"sync.mp3", &sync, 0, 1000},
      {"empty.mp3", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes != nullptr) {
      WriteFileBytes(c.name, c.bytes->data(), c.bytes->size());
    } else {
      WriteFileBytes(c.name, "", 0);
    }
    Collected got;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DecodeMp3File(c.name, Collect, &got, nullptr), kMp3Decoded);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(got.blocks, c.minBlocks);
    EXPECT_LE(got.blocks, c.maxBlocks);
    EXPECT_FALSE(got.tooLong);
  }
}

// The input callback keeps libmad's unconsumed tail and refills behind it;
// with a file larger than the 1 MiB buffer every frame still arrives once.
TEST_F(Mp3DecoderTest, FileLargerThanTheBufferDecodesCompletely) {
  TSC_REQUIRE_TOOL("lame");
  const int frames = 44100 * 75;  // 75 s at 128 kbit/s: about 1.2 MB
  MakeMp3("long.mp3", 44100, {440.0}, frames);
  ASSERT_GT(ReadFileBytes("long.mp3").size(), kMp3BufferBytes);
  Collected got;
  testing::internal::CaptureStderr();
  ASSERT_EQ(DecodeMp3File("long.mp3", Collect, &got, nullptr), kMp3Decoded);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_GE(got.left.size(), static_cast<size_t>(frames));
  EXPECT_LE(got.left.size(), static_cast<size_t>(frames + 4 * 1152));
}

}  // namespace
}  // namespace tsc
