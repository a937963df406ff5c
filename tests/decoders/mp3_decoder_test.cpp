// MP3 decoding through libmad: files made with lame at run time.
#include "analyzer/decode/mp3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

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

PcmSinkReply Collect(void* user, const PcmBlock* b) {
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
    EXPECT_LE(stats.blocks, stats.frames);
    for (int ch : got.channels) ASSERT_EQ(ch, static_cast<int>(c.freqs.size()));
    for (uint32_t r : got.rates) ASSERT_EQ(r, 44100u);
    // lame's tag lets the delays and the padding go: the source's length.
    EXPECT_TRUE(stats.gapless);
    EXPECT_EQ(got.left.size(), static_cast<size_t>(frames));
    EXPECT_EQ(stats.samples, frames);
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
  EXPECT_EQ(got.left.size(), 24000u);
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
  EXPECT_EQ(got.left.size(), static_cast<size_t>(frames));
}

// A noise burst between two silences: any shift in time shows as a lag of
// the cross-correlation.
std::vector<int16_t> Burst(int frames, int channels) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(-9000, 9000);
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels, 0);
  for (int i = frames / 8; i < frames - frames / 8; ++i)
    for (int c = 0; c < channels; ++c)
      v[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(u(rng));
  return v;
}

// The lag (within +-maxLag) at which `decoded` best matches `source`.
int BestLag(const std::vector<double>& source, const std::vector<double>& decoded, int maxLag) {
  int best = 0;
  double bestSum = -1e300;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double sum = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j >= 0 && j < static_cast<long>(decoded.size())) sum += source[i] * decoded[j];
    }
    if (sum > bestSum) bestSum = sum, best = lag;
  }
  return best;
}

// lame writes a Xing/Info tag with its delay and padding: the tag frame is
// not decoded and the delays and padding are dropped, so every kind of file
// decodes to exactly its source, sample for sample in time. The same file
// without the tag decodes as before: whole frames, the source behind the
// encoder's and the decoder's delay.
TEST_F(Mp3DecoderTest, TagMakesTheDecodeGaplessAndNoTagKeepsEveryFrame) {
  TSC_REQUIRE_TOOL("lame");
  struct Case {
    const char* what;
    int rate, channels, frames;
    std::vector<std::string> mode;
  } cases[] = {
      {"mono CBR", 44100, 1, 30000, {"-b", "128", "-m", "m"}},
      {"stereo CBR 48 kHz", 48000, 2, 30001, {"-b", "160", "-m", "s"}},
      {"MPEG 2 at 22.05 kHz", 22050, 1, 15000, {"-b", "64", "-m", "m"}},
      {"VBR", 44100, 1, 44100, {"-V", "4", "-m", "m"}},
      {"one frame", 44100, 1, 1000, {"-b", "128", "-m", "m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int16_t> src = Burst(c.frames, c.channels);
    test::WriteWav16("src.wav", c.rate, c.channels, src);
    for (bool tag : {true, false}) {
      std::vector<std::string> args = {"lame", "--quiet"};
      args.insert(args.end(), c.mode.begin(), c.mode.end());
      if (!tag) args.push_back("-t");
      args.insert(args.end(),
                  {"--resample", std::to_string(c.rate / 1000.0), "src.wav", tag ? "t.mp3" : "n.mp3"});
      ASSERT_EQ(test::RunTool(args), 0);
    }
    Collected tagged, plain;
    Mp3Stats ts, ps;
    testing::internal::CaptureStderr();
    ASSERT_EQ(DecodeMp3File("t.mp3", Collect, &tagged, &ts), kMp3Decoded);
    ASSERT_EQ(DecodeMp3File("n.mp3", Collect, &plain, &ps), kMp3Decoded);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ts.tagFrame);
    EXPECT_TRUE(ts.gapless);
    EXPECT_FALSE(ps.tagFrame);
    EXPECT_FALSE(ps.gapless);
    for (uint32_t r : tagged.rates) ASSERT_EQ(r, static_cast<uint32_t>(c.rate));

    EXPECT_EQ(tagged.left.size(), static_cast<size_t>(c.frames));
    EXPECT_EQ(ts.samples, c.frames);
    const int perFrame = c.rate < 32000 ? 576 : 1152;
    EXPECT_EQ(ps.frames, ts.frames);  // the tag frame is not counted as audio
    EXPECT_EQ(plain.left.size(), static_cast<size_t>(ps.frames) * perFrame);
    // The audio frames are the same: the tagless decode is the gapless one
    // behind both delays.
    const size_t lead = static_cast<size_t>(ts.encoderDelay) + kMp3DecoderDelay;
    ASSERT_GE(plain.left.size(), lead + tagged.left.size());
    for (size_t i = 0; i < tagged.left.size(); ++i) ASSERT_EQ(tagged.left[i], plain.left[lead + i]) << i;
    if (c.channels == 2) {
      ASSERT_EQ(tagged.right.size(), tagged.left.size());
      for (size_t i = 0; i < tagged.right.size(); ++i) ASSERT_EQ(tagged.right[i], plain.right[lead + i]) << i;
    }
    if (c.frames >= 10000) {
      std::vector<double> source;
      for (int i = 0; i < c.frames; ++i) source.push_back(src[static_cast<size_t>(i) * c.channels] / 32768.0);
      EXPECT_EQ(BestLag(source, tagged.left, 40), 0);
    }
  }
}

// Hand-made tag frames: the tag is found at the side-information offset of
// each header kind, its fields are read only as far as the frame holds them,
// and other encoders' extensions give no delays.
TEST(Mp3XingTag, FieldsAreReadWithinTheFrame) {
  // Builds a frame: header bytes 1 and 3, the tag at `offset`, flags, then
  // frames, bytes, a seek table, quality and a 36-byte extension.
  auto frame = [](unsigned char b1, unsigned char b3, size_t offset, const char* id, uint32_t flags,
                  const char* encoder) {
    std::vector<unsigned char> f(offset, 0);
    f[0] = 0xFF, f[1] = b1, f[2] = 0x90, f[3] = b3;
    f.insert(f.end(), id, id + 4);
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<unsigned char>(flags >> (8 * i)));
    if (flags & 1) f.insert(f.end(), {0, 0, 0x01, 0x2C});  // 300 frames
    if (flags & 2) f.insert(f.end(), 4, 0);
    if (flags & 4) f.insert(f.end(), 100, 0);
    if (flags & 8) f.insert(f.end(), 4, 0);
    std::vector<unsigned char> ext(36, 0);
    std::memcpy(ext.data(), encoder, std::min<size_t>(9, std::strlen(encoder)));
    ext[21] = 0x24, ext[22] = 0x05, ext[23] = 0x7C;  // delay 576, padding 1404
    f.insert(f.end(), ext.begin(), ext.end());
    return f;
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool isTag, hasFrames, hasDelays;
    int samplesPerFrame;
  } cases[] = {
      {"MPEG 1 mono", frame(0xFB, 0xC4, 21, "Info", 15, "LAME3.100"), true, true, true, 1152},
      {"MPEG 1 stereo", frame(0xFB, 0x44, 36, "Xing", 15, "LAME3.100"), true, true, true, 1152},
      {"MPEG 1 with CRC", frame(0xFA, 0x44, 38, "Xing", 1, "LAME3.99r"), true, true, true, 1152},
      {"MPEG 2 mono", frame(0xF3, 0xC4, 13, "Info", 15, "Lavc58.13"), true, true, true, 576},
      {"MPEG 2.5 stereo", frame(0xE3, 0x04, 21, "Xing", 0, "LAME3.100"), true, false, true, 576},
      {"other encoder", frame(0xFB, 0xC4, 21, "Xing", 15, "Fraunhofe"), true, true, false, 1152},
      {"tag at the wrong place", frame(0xFB, 0xC4, 36, "Info", 15, "LAME3.100"), false, false, false, 0},
      {"layer II", frame(0xFD, 0xC4, 21, "Info", 15, "LAME3.100"), false, false, false, 0},
      {"no sync", frame(0x7B, 0xC4, 21, "Info", 15, "LAME3.100"), false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mp3XingInfo x;
    EXPECT_EQ(ParseXingFrame(c.bytes.data(), c.bytes.size(), &x), c.isTag);
    EXPECT_EQ(x.isTag, c.isTag);
    EXPECT_EQ(x.hasFrames, c.hasFrames);
    EXPECT_EQ(x.hasDelays, c.hasDelays);
    EXPECT_EQ(x.samplesPerFrame, c.samplesPerFrame);
    if (c.hasFrames) {
      EXPECT_EQ(x.frames, 300);
    }
    if (c.hasDelays) {
      EXPECT_EQ(x.encoderDelay, 576);
      EXPECT_EQ(x.encoderPadding, 1404);
    }
    // Every shorter frame is read only within its bytes (a copy of exactly
    // that size, so a read beyond it is an overflow) and yields at most what
    // the whole frame does.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      std::vector<unsigned char> cut(c.bytes.begin(), c.bytes.begin() + n);
      Mp3XingInfo y;
      const bool found = ParseXingFrame(cut.data(), cut.size(), &y);
      ASSERT_TRUE(!found || c.isTag) << n;
      ASSERT_TRUE(!y.hasDelays || c.hasDelays) << n;
    }
  }
}

}  // namespace
}  // namespace tsc
