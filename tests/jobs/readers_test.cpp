// WAV and SPHERE readers and the list grammar.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analyzer/core/status_text.h"
#include "analyzer/decode/wav_reader.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/list_reader.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

// What a reader handed to its sink.
struct Capture {
  std::vector<int> lengths;
  std::vector<int32_t> left, right;
  uint32_t rate = 0;
  int channels = 0;
};

PcmSinkReply CaptureSink(void* user, const PcmBlock* b) {
  Capture* c = static_cast<Capture*>(user);
  c->lengths.push_back(b->length);
  c->rate = b->sampleRate;
  c->channels = b->channels;
  for (int i = 0; i < b->length; ++i) {
    c->left.push_back(b->left[i]);
    c->right.push_back(b->right[i]);
  }
  return kPcmSinkContinue;
}

// Little RIFF builder for headers the test writers do not make.
struct Bytes {
  std::vector<unsigned char> b;
  Bytes& Tag(const char* t) {
    b.insert(b.end(), t, t + 4);
    return *this;
  }
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Bytes& U16(uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
    return *this;
  }
  Bytes& Raw(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  Bytes& Fmt(int tag, int ch, uint32_t rate, int bits) {
    return Tag("fmt ").U32(16).U16(static_cast<uint16_t>(tag)).U16(static_cast<uint16_t>(ch)).U32(rate)
        .U32(rate * ch * bits / 8).U16(static_cast<uint16_t>(ch * bits / 8)).U16(static_cast<uint16_t>(bits));
  }
};

class ReaderTest : public test::TempDirTest {
 protected:
  int Read(const std::vector<unsigned char>& file, Capture* c, bool sphere = false) {
    test::WriteFileBytes("in.bin", file.data(), file.size());
    FILE* f = std::fopen("in.bin", "rb");
    const int r = sphere ? ReadSphereFile(f, "in.bin", CaptureSink, c) : ReadWavFile(f, "in.bin", CaptureSink, c);
    std::fclose(f);
    return r;
  }
  int ReadWav(const std::string& path, Capture* c) {
    FILE* f = std::fopen(path.c_str(), "rb");
    const int r = ReadWavFile(f, path.c_str(), CaptureSink, c);
    std::fclose(f);
    return r;
  }
};

TEST_F(ReaderTest, SixteenBitStereoInBlocksOf1152) {
  std::vector<int16_t> s;
  for (int i = 0; i < 2305; ++i) {
    s.push_back(static_cast<int16_t>(i - 1000));
    s.push_back(static_cast<int16_t>(-i));
  }
  s[0] = 32767;
  s[1] = -32768;
  test::WriteWav16("s.wav", 48000, 2, s);
  Capture c;
  ASSERT_EQ(ReadWav("s.wav", &c), kReadOk);
  EXPECT_EQ(c.lengths, (std::vector<int>{1152, 1152, 1}));
  EXPECT_EQ(c.rate, 48000u);  // passed on at its own rate
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.left[0], 32767 << 13);
  EXPECT_EQ(c.right[0], -32768 * 8192);
  EXPECT_EQ(c.left[2304], (2304 - 1000) * 8192);
  EXPECT_EQ(c.right[2304], -2304 * 8192);
}

TEST_F(ReaderTest, TwentyFourBitMonoAndStereo) {
  const int32_t values[] = {0, 1, -1, 8388607, -8388608, 123456};
  for (int ch : {1, 2}) {
    Bytes b;
    const uint32_t data = 6 * 3 * ch;
    b.Tag("RIFF").U32(36 + data).Tag("WAVE").Fmt(1, ch, 44100, 24).Tag("data").U32(data);
    for (int32_t v : values)
      for (int k = 0; k < ch; ++k) {
        const int32_t w = k == 0 ? v : -v - 1;
        b.b.push_back(static_cast<unsigned char>(w));
        b.b.push_back(static_cast<unsigned char>(w >> 8));
        b.b.push_back(static_cast<unsigned char>(w >> 16));
      }
    Capture c;
    ASSERT_EQ(Read(b.b, &c), kReadOk);
    ASSERT_EQ(c.left.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(c.left[i], values[i] * 32) << i;
      if (ch == 2) {
        EXPECT_EQ(c.right[i], (-values[i] - 1) * 32) << i;
      }
    }
  }
}

TEST_F(ReaderTest, FloatSamplesAreRoundedAndPinnedAtTheIntegerLimits) {
  const float in[] = {1.0f, -1.0f, 0.5f, 7.99f, 8.0f, -8.0f, 100.0f, -100.0f, 0.0f};
  // trunc(f x 2^28 + 0.5): negative values move toward zero by the 0.5.
  const int32_t want[] = {1 << 28, -(1 << 28) + 1, 1 << 27, static_cast<int32_t>(7.99f * 268435456.0 + 0.5),
                          INT32_MAX, -2147483647, INT32_MAX, INT32_MIN, 0};
  test::WriteWavFloat("m.wav", 44100, 1, std::vector<float>(std::begin(in), std::end(in)));
  Capture c;
  ASSERT_EQ(ReadWav("m.wav", &c), kReadOk);
  ASSERT_EQ(c.left.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(c.left[i], want[i]) << in[i];
    EXPECT_EQ(c.right[i], want[i]) << "mono float copies left into right";
  }
  std::vector<float> st = {0.25f, -0.25f, 9.0f, -9.0f};
  test::WriteWavFloat("s.wav", 44100, 2, st);
  Capture s;
  ASSERT_EQ(ReadWav("s.wav", &s), kReadOk);
  EXPECT_EQ(s.left, (std::vector<int32_t>{1 << 26, INT32_MAX}));
  EXPECT_EQ(s.right, (std::vector<int32_t>{-(1 << 26) + 1, INT32_MIN}));
}

TEST_F(ReaderTest, FrameCountRulesForBadDataSizes) {
  // 100 mono 16-bit frames in the file; the header's sizes vary.
  struct Case {
    uint32_t riffSize, dataSize;
    size_t frames;
  } cases[] = {
      {236, 200, 100},        // canonical
      {236, 0, 100},          // data size 0: (RIFF size - 36) / N
      {36 + 160, 0, 80},      // RIFF size plausible and smaller
      {0, 0, 100},            // both implausible: what the file holds
      {0xFFFFFFFF, 0xFFFFFFFF, 100},
      {236, 120, 60},         // a data size of at least half the file is believed
      {236, 80, 100},         // less than half: RIFF size rule
  };
  for (const Case& k : cases) {
    Bytes b;
    b.Tag("RIFF").U32(k.riffSize).Tag("WAVE").Fmt(1, 1, 44100, 16).Tag("data").U32(k.dataSize);
    for (int i = 0; i < 100; ++i) b.U16(static_cast<uint16_t>(i));
    Capture c;
    ASSERT_EQ(Read(b.b, &c), kReadOk);
    EXPECT_EQ(c.left.size(), k.frames) << k.riffSize << " " << k.dataSize;
  }
}

TEST_F(ReaderTest, FortyFourByteFileGivesOneEmptyBlock) {
  test::WriteWav16("e.wav", 44100, 1, {});
  Capture c;
  ASSERT_EQ(ReadWav("e.wav", &c), kReadOk);
  EXPECT_EQ(c.lengths, std::vector<int>{0});
}

TEST_F(ReaderTest, ChunkWalkSkipsListAndReadsExtensibleHeaders) {
  // LIST chunk (odd size, padded) between fmt and data.
  Bytes a;
  a.Tag("RIFF").U32(0).Tag("WAVE").Fmt(1, 1, 22050, 16).Tag("LIST").U32(5).Raw("INFOx\0", 6).Tag("data").U32(4)
      .U16(1000).U16(static_cast<uint16_t>(-1000));
  Capture c;
  ASSERT_EQ(Read(a.b, &c), kReadOk);
  EXPECT_EQ(c.left, (std::vector<int32_t>{1000 * 8192, -1000 * 8192}));
  EXPECT_EQ(c.rate, 22050u);

  // WAVE_FORMAT_EXTENSIBLE with an integer and a float sub-format.
  for (int sub : {1, 3}) {
    const int bits = sub == 1 ? 16 : 32;
    Bytes x;
    x.Tag("RIFF").U32(0).Tag("WAVE").Tag("fmt ").U32(40).U16(0xFFFE).U16(1).U32(44100).U32(44100 * bits / 8)
        .U16(static_cast<uint16_t>(bits / 8)).U16(static_cast<uint16_t>(bits)).U16(22).U16(static_cast<uint16_t>(bits))
        .U32(4).U16(static_cast<uint16_t>(sub)).Raw("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    x.Tag("data").U32(bits / 8);
    if (sub == 1) {
      x.U16(4096);
    } else {
      const float h = 0.5f;
      x.Raw(&h, 4);
    }
    Capture e;
    ASSERT_EQ(Read(x.b, &e), kReadOk) << sub;
    EXPECT_EQ(e.left, std::vector<int32_t>{sub == 1 ? 4096 * 8192 : 1 << 27});
  }
}

TEST_F(ReaderTest, RefusesWhatItCannotConvertNamingTheFile) {
  auto wav = [](int tag, int ch, uint32_t rate, int bits) {
    Bytes b;
    b.Tag("RIFF").U32(40).Tag("WAVE").Fmt(tag, ch, rate, bits).Tag("data").U32(4).U32(0);
    return b.b;
  };
  Bytes shortFmt;
  shortFmt.Tag("RIFF").U32(20).Tag("WAVE").Tag("fmt ").U32(16).U16(1).U16(1);
  Bytes hugeFmt;
  hugeFmt.Tag("RIFF").U32(20).Tag("WAVE").Tag("fmt ").U32(0xFFFFFFF0).U16(1).U16(1).U32(44100);
  Bytes noData;
  noData.Tag("RIFF").U32(28).Tag("WAVE").Fmt(1, 1, 44100, 16);
  Bytes hugeChunk;  // a chunk size pointing far past the end, then nothing
  hugeChunk.Tag("RIFF").U32(0).Tag("WAVE").Fmt(1, 1, 44100, 16).Tag("junk").U32(0x7FFFFFFF).U32(0);
  const std::vector<unsigned char> notRiff(64, 'x');
  const std::vector<std::vector<unsigned char>> bad = {
      wav(1, 1, 44100, 8),  wav(1, 3, 44100, 16), wav(1, 0, 44100, 16), wav(3, 1, 44100, 16),
      wav(1, 1, 44100, 32), wav(2, 1, 44100, 16), wav(1, 1, 1999, 16),  wav(1, 1, 0, 16),
      wav(1, 1, 800000, 16), shortFmt.b,          hugeFmt.b,            noData.b,
      hugeChunk.b,          notRiff,              std::vector<unsigned char>(10, 0)};
  for (size_t i = 0; i < bad.size(); ++i) {
    SetStatusTextLiteral("");
    Capture c;
    EXPECT_EQ(Read(bad[i], &c), kReadRefused) << "case " << i;
    EXPECT_TRUE(c.lengths.empty()) << "case " << i;
    EXPECT_NE(GetStatusText().find("in.bin"), std::string::npos) << "case " << i << ": " << GetStatusText();
  }
}

std::vector<unsigned char> Sphere(const std::string& fields, int samples) {
  std::string h = "NIST_1A\n   1024\n" + fields + "end_head\n";
  h.resize(1024, ' ');
  std::vector<unsigned char> b(h.begin(), h.end());
  for (int i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(i * 3 - 500);
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  }
  return b;
}

TEST_F(ReaderTest, SphereReadsItsHeaderKeysAndEndsAtTheFile) {
  Capture c;
  ASSERT_EQ(Read(Sphere("sample_rate -i 16000\nsample_count -i 1200\n", 1200), &c, true), kReadOk);
  EXPECT_EQ(c.rate, 16000u);
  EXPECT_EQ(c.channels, 1);
  EXPECT_EQ(c.lengths, (std::vector<int>{1152, 48}));
  EXPECT_EQ(c.left[0], -500 * 8192);
  EXPECT_EQ(c.left[1199], (1199 * 3 - 500) * 8192);
  // A count beyond the file ends at the end of the file; a smaller one is kept.
  Capture d;
  ASSERT_EQ(Read(Sphere("sample_count -i 99999\nsample_rate -i 8000\n", 10), &d, true), kReadOk);
  EXPECT_EQ(d.left.size(), 10u);
  Capture e;
  ASSERT_EQ(Read(Sphere("sample_rate -i 8000\nsample_count -i 4\n", 10), &e, true), kReadOk);
  EXPECT_EQ(e.left.size(), 4u);

  const std::string refused[] = {"sample_count -i 10\n", "sample_rate -i 0\nsample_count -i 10\n",
                                 "sample_rate -i 1000000\nsample_count -i 10\n",
                                 "sample_rate -i 16000\n", "sample_rate -i 16000\nsample_count -i -5\n"};
  for (const std::string& h : refused) {
    Capture r;
    EXPECT_EQ(Read(Sphere(h, 10), &r, true), kReadRefused) << h;
    EXPECT_TRUE(r.lengths.empty());
  }
  Capture t;
  EXPECT_EQ(Read(std::vector<unsigned char>(100, ' '), &t, true), kReadRefused);
}

TEST(ListGrammar, LinesLongerThan999CharactersComeInPieces) {
  const std::string longLine(2500, 'a');
  const auto lines = SplitListLines("first\n" + longLine + "\nlast");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "first\n");
  EXPECT_EQ(lines[1].size(), 999u);
  EXPECT_EQ(lines[2].size(), 999u);
  EXPECT_EQ(lines[3], std::string(502, 'a') + "\n");
  EXPECT_EQ(lines[4], "last");
  EXPECT_TRUE(SplitListLines("").empty());
}

TEST(ListGrammar, LineKinds) {
  struct Case {
    const char* line;
    ListLineKind kind;
  } cases[] = {
      {"; a comment\n", kLineComment}, {";x:/y", kLineComment},  {"end\n", kLineEnd},
      {"end", kLineEnd},               {"end\r\n", kLineEnd},    {"end2\n", kLineFile},
      {" end\n", kLineFile},           {"-bb12\n", kLineOption}, {"-x/y", kLineOption},
      {"x:y.wav\n", kLinePrefix},      {"C:\\music\\\n", kLinePrefix}, {"./\n", kLinePrefix},
      {"a.wav\n", kLineFile},          {"a b.wav \t\r\n", kLineFile},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyListLine(c.line), c.kind) << c.line;
  EXPECT_EQ(TrimListLine("a b.wav \t\r\n"), "a b.wav");
}

TEST(ListGrammar, OptionsSetTheProcessWideSettings) {
  EngineOptions& o = GlobalEngineOptions();
  o.bassDb = 20.0f;
  o.windowBegin = 0;
  o.windowScale = 1.0f;
  EXPECT_TRUE(ApplyListOption("-bb12\n"));
  EXPECT_EQ(o.bassDb.load(), 12.0f);
  EXPECT_EQ(o.windowBegin.load(), 0);
  EXPECT_TRUE(ApplyListOption("-b12\n"));
  EXPECT_EQ(o.windowBegin.load(), 12);
  EXPECT_EQ(o.bassDb.load(), 12.0f);
  EXPECT_TRUE(ApplyListOption("-ls0.5"));
  EXPECT_EQ(o.windowScale.load(), 0.5f);
  EXPECT_TRUE(ApplyListOption("-d-7.5"));
  EXPECT_EQ(o.compressionDb.load(), -7.5f);
  EXPECT_TRUE(ApplyListOption("-p1.25"));
  EXPECT_EQ(o.decay.load(), 1.25f);
  EXPECT_TRUE(ApplyListOption("-n4"));
  EXPECT_EQ(o.depth.load(), 4);
  EXPECT_TRUE(ApplyListOption("-e1000"));
  EXPECT_EQ(o.windowEnd.load(), 1000);
  EXPECT_TRUE(ApplyListOption("-f123"));
  EXPECT_EQ(o.fValue.load(), 123);
  // Values that do not parse leave the settings unchanged.
  EXPECT_TRUE(ApplyListOption("-dabc"));
  EXPECT_TRUE(ApplyListOption("-dnan"));
  EXPECT_EQ(o.compressionDb.load(), -7.5f);
  EXPECT_TRUE(ApplyListOption("-n"));
  EXPECT_EQ(o.depth.load(), 4);
  EXPECT_FALSE(ApplyListOption("-lx3"));
  EXPECT_FALSE(ApplyListOption("-z1"));
  o.windowBegin = 0;
  o.windowEnd = 2147483647;
  o.windowScale = 1.0f;
}

TEST(ListGrammar, LevelsBeyondAHundredDecibelsAreRefused) {
  EngineOptions& o = GlobalEngineOptions();
  struct Case {
    const char* line;
    float compressionDb, bassDb;  // after the line, from -d 10 and -bb 20
    bool refused;
  } cases[] = {
      {"-d1e30", 10, 20, true},     {"-bb1e9", 10, 20, true},    {"-bb-1e9", 10, 20, true},
      {"-d-100.5", 10, 20, true},   {"-dinf", 10, 20, true},     {"-dabc", 10, 20, true},
      {"-d100", 100, 20, false},    {"-d-100", -100, 20, false}, {"-bb-6", 10, -6, false},
      {"-bb100\n", 10, 100, false}, {"-d0", 0, 20, false},
  };
  for (const Case& c : cases) {
    o.compressionDb = 10.0f;
    o.bassDb = 20.0f;
    std::string refusal = "stale";
    EXPECT_TRUE(ApplyListOption(c.line, &refusal)) << c.line;
    EXPECT_EQ(refusal.empty(), !c.refused) << c.line << ": " << refusal;
    EXPECT_EQ(o.compressionDb.load(), c.compressionDb) << c.line;
    EXPECT_EQ(o.bassDb.load(), c.bassDb) << c.line;
  }
  o.compressionDb = 10.0f;
  o.bassDb = 20.0f;
}

TEST(ListGrammar, OptionDefaultsRestored) {
  EngineOptions& o = GlobalEngineOptions();
  o.windowBegin = 0;
  o.windowEnd = 2147483647;
  o.windowScale = 1.0f;
}

TEST(ListGrammar, InputPathSplitAndSuffixes) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* name;
  } cases[] = {{"song.wav", "./", "song.wav"},   {"a/b/song.wav", "a/b/", "song.wav"},
               {"C:\\m\\s.mp3", "C:\\m\\", "s.mp3"}, {"/s.wav", "./", "/s.wav"},
               {"/x/s.wav", "/x/", "s.wav"},     {"dir/", "dir/", ""}};
  for (const Case& c : cases) {
    std::string p, n;
    SplitInputPath(c.path, &p, &n);
    EXPECT_EQ(p, c.prefix) << c.path;
    EXPECT_EQ(n, c.name) << c.path;
  }
  EXPECT_TRUE(EndsWithNoCase("song.WAV", "wav"));
  EXPECT_FALSE(EndsWith("l.LST", ".lst"));
  EXPECT_FALSE(EndsWithNoCase("av", "wav"));
}

}  // namespace
}  // namespace tsc
