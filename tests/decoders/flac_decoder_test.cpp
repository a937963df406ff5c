// FLAC decoding into a WAVE file, and the external fallback.
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "analyzer/audio/flac_decoder.h"
#include "analyzer/dsp/status_text.h"
#include "tests/common/test_util.h"
#include "tests/decoders/decoder_fixtures.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;
using test::WriteFileText;

// Reads a little-endian 32-bit value at byte offset `at`; the top byte is widened to uint32_t
// first so that a byte of 0x80 or more shifted by 24 stays unsigned (bytes 0x24 00 00 00 give 36).
uint32_t U32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Little-endian 16-bit read, used below for the WAVE header's format tag, channel count, block
// align and bit width.
uint16_t U16(const std::vector<unsigned char>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Encodes interleaved samples of `bits` bits with libFLAC's encoder.
void EncodeFlac(const std::string& path, int channels, int bits, int rate, const std::vector<int32_t>& interleaved) {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  ASSERT_NE(e, nullptr);
  // The stream settings are made before `FLAC__stream_encoder_init_file`, which opens `path` for
  // writing.
  FLAC__stream_encoder_set_channels(e, channels);
  FLAC__stream_encoder_set_bits_per_sample(e, bits);
  FLAC__stream_encoder_set_sample_rate(e, rate);
  // Both the estimate and the count passed to `process_interleaved` are frames per channel, not
  // values: the eight-value stereo source of the widths test gives 4.
  FLAC__stream_encoder_set_total_samples_estimate(e, interleaved.size() / channels);
  ASSERT_EQ(FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(e, interleaved.data(),
                                                       static_cast<unsigned>(interleaved.size() / channels)));
  // `finish` encodes the samples still buffered and closes the file, so the tests read `path` only
  // after this returns.
  ASSERT_TRUE(FLAC__stream_encoder_finish(e));
  FLAC__stream_encoder_delete(e);
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  // Remembers whether PATH was set at all, so the destructor can put back either the old value or
  // the unset state.
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

class FlacDecoderTest : public test::TempDirTest {};

TEST_F(FlacDecoderTest, SixteenAndTwentyFourBitFilesDecodeToTheSourceWave) {
  TSC_REQUIRE_TOOL("flac");
  // 16-bit stereo through the Debian encoder: the decoded file is the source
  // WAV byte for byte (canonical header, same samples).
  test::WriteWav16("src.wav", 44100, 2, test::SineFrames16(44100, 30000, {440.0, 550.0}));
  // `-s` keeps the encoder silent, `-f` lets it overwrite `src.flac` and `-o` names the output.
  ASSERT_EQ(test::RunTool({"flac", "-s", "-f", "-o", "src.flac", "src.wav"}), 0);
  ASSERT_EQ(DecodeFlacToWave("src.flac", "!.wav"), 0);
  EXPECT_EQ(ReadFileBytes("!.wav"), ReadFileBytes("src.wav"));
  // No temporary left next to the output after a successful decode.
  EXPECT_TRUE(test::TempFilesIn(".").empty());

  // 24-bit mono.
  std::vector<int32_t> s24(5000);
  // The product wraps at 32 bits; `>> 8` leaves 0..16777215, and subtracting 1 << 23 spreads the
  // samples over the signed 24-bit range -8388608..8388607.
  for (size_t i = 0; i < s24.size(); ++i) s24[i] = static_cast<int32_t>(static_cast<uint32_t>(i * 2654435761u) >> 8) - (1 << 23);
  EncodeFlac("m24.flac", 1, 24, 96000, s24);
  ASSERT_EQ(DecodeFlacToWave("m24.flac", "m24.wav"), 0);
  const auto w = ReadFileBytes("m24.wav");
  // A 44-byte header plus 3 bytes per mono 24-bit sample: 5000 samples give 15044 bytes.
  ASSERT_EQ(w.size(), 44 + 3 * s24.size());
  EXPECT_EQ(std::memcmp(w.data(), "RIFF", 4), 0);
  // The RIFF size counts everything after its own 8-byte header: 15036 here.
  EXPECT_EQ(U32(w, 4), w.size() - 8);
  EXPECT_EQ(U16(w, 20), 1);
  EXPECT_EQ(U16(w, 22), 1);
  EXPECT_EQ(U32(w, 24), 96000u);
  // Byte rate is the rate times the block align: 96000 * 3 = 288000.
  EXPECT_EQ(U32(w, 28), 96000u * 3);
  EXPECT_EQ(U16(w, 32), 3);
  EXPECT_EQ(U16(w, 34), 24);
  EXPECT_EQ(U32(w, 40), 3 * s24.size());
  for (size_t i = 0; i < s24.size(); ++i) {
    // The three little-endian bytes go into the top 24 bits and an arithmetic shift by 8
    // sign-extends them: bytes FF FF 7F give 0x7FFFFF00 and then 8388607.
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(w[44 + 3 * i] << 8 | w[45 + 3 * i] << 16 |
                                                                 w[46 + 3 * i] << 24)) >> 8;
    ASSERT_EQ(v, s24[i]) << i;
  }
}

// Widths the WAV reader does not take are widened to 16 or 24 bits (or
// narrowed from 32 to 24), keeping full scale.
TEST_F(FlacDecoderTest, OtherSampleWidthsBecomeSixteenOrTwentyFourBits) {
  struct Case {
    int bits, outBits;
  } cases[] = {{8, 16}, {12, 16}, {20, 24}, {32, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // Largest positive value of the source width (8 bits give 127); computed in 64 bits so that 32
    // bits gives 2147483647 without overflow, and `src` carries both extremes.
    const int64_t top = (int64_t{1} << (c.bits - 1)) - 1;
    const std::vector<int32_t> src = {0, 1, -1, static_cast<int32_t>(top), static_cast<int32_t>(-top - 1), 5, -7, 3};
    EncodeFlac("w.flac", 2, c.bits, 44100, src);
    ASSERT_EQ(DecodeFlacToWave("w.flac", "w.wav"), 0);
    const auto w = ReadFileBytes("w.wav");
    const int ob = c.outBits / 8;
    ASSERT_EQ(w.size(), 44 + ob * src.size());
    EXPECT_EQ(U16(w, 34), c.outBits);
    EXPECT_EQ(U16(w, 32), 2 * ob);
    for (size_t i = 0; i < src.size(); ++i) {
      int32_t v = 0;
      // As in the 24-bit check, the `ob` bytes are stacked into the top of an int32 and shifted
      // down to sign-extend; for 16 bits byte 0 goes to bit 16 and byte 1 to bit 24.
      for (int k = 0; k < ob; ++k) v |= w[44 + ob * i + k] << (8 * k + 32 - c.outBits);
      v >>= 32 - c.outBits;
      // Widening shifts left (8 to 16 bits: 127 becomes 32512); narrowing shifts right (32 to 24
      // bits: 2147483647 becomes 8388607).
      const int64_t expect = c.outBits >= c.bits ? int64_t{src[i]} << (c.outBits - c.bits)
                                                 : int64_t{src[i]} >> (c.bits - c.outBits);
      EXPECT_EQ(v, expect) << i;
    }
  }
}

// Any damage fails the decode and leaves neither the WAVE file nor its
// temporary.
TEST_F(FlacDecoderTest, DamagedStreamsFailWithoutLeavingAFile) {
  std::vector<int32_t> src(44100 * 2);
  // Noise over -32768..32767 keeps the encoded file large, so the damage offsets below fall inside
  // audio frames.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int32_t>(((i * 40503u) & 0xFFFF)) - 32768;
  EncodeFlac("good.flac", 2, 16, 44100, src);
  const auto good = ReadFileBytes("good.flac");
  ASSERT_GT(good.size(), 4000u);

  auto flipped = good;  // bit errors in the middle of the audio frames
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) flipped[i] ^= 0x5A;
  auto truncated = good;  // fewer samples than STREAMINFO announces
  truncated.resize(good.size() * 2 / 3);
  auto badMd5 = good;  // STREAMINFO's MD5 is bytes 26..41 of the file
  badMd5[30] ^= 0xFF;
  const std::string notFlac = "RIFF and not a FLAC stream at all";

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"flipped.flac", flipped},
      {"truncated.flac", truncated},
      {"badmd5.flac", badMd5},
      {"text.flac", std::vector<unsigned char>(notFlac.begin(), notFlac.end())},
      {"empty.flac", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(c.name, c.bytes.data(), c.bytes.size());
    // The decoder's error messages are captured and thrown away so they stay out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_NE(DecodeFlacToWave(c.name, "out.wav"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists("out.wav"));
    EXPECT_TRUE(test::TempFilesIn(".").empty());
  }
  testing::internal::CaptureStderr();
  EXPECT_NE(DecodeFlacToWave("missing.flac", "out.wav"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists("out.wav"));
}

// The fallback starts `flac` with an argument vector: a name beginning with
// '-' or holding shell characters reaches it as one plain argument.
TEST_F(FlacDecoderTest, FallbackPassesTheNameAsOneArgument) {
  fs::create_directory("bin");
  WriteFileText("bin/flac", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n");
  fs::permissions("bin/flac", fs::perms::owner_all);
  // Starts with '-' and holds `$(...)`, ';' and quotes: a shell would run the `touch` or split the
  // name into several words.
  const std::string name = "-x $(touch pwned) ;\"q\".flac";
  WriteFileText(name, "not a flac");
  // A stale output lets the test see that the fallback removes it before running the tool.
  WriteFileText("!.wav", "stale");
  {
    ScopedPath path((dir() / "bin").string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConvertFlacInput(name.c_str(), "!.wav"), 1);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(GetStatusText(), "WARNING: trynna decode src FLAC by ext util...\n");
  std::ifstream in("args.txt");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // "--" ends the options, so a file name beginning with '-' is taken as a file and not as a flag.
  const std::vector<std::string> expect = {"-d", "-f", "-o", "!.wav", "--", name};
  EXPECT_EQ(args, expect);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("!.wav")) << "the old file is removed first";
}

TEST_F(FlacDecoderTest, ConvertReplacesAnOldWave) {
  TSC_REQUIRE_TOOL("flac");
  test::WriteWav16("a.wav", 22050, 1, test::SineFrames16(22050, 4000, {300.0}));
  ASSERT_EQ(test::RunTool({"flac", "-s", "-f", "-o", "a.flac", "a.wav"}), 0);
  // A different old file (stereo, 44100 Hz, 100 frames), so byte equality below proves it was
  // replaced.
  test::WriteWav16("!.wav", 44100, 2, test::SineFrames16(44100, 100, {1.0, 2.0}));
  EXPECT_EQ(ConvertFlacInput("a.flac", "!.wav"), 0);
  EXPECT_EQ(ReadFileBytes("!.wav"), ReadFileBytes("a.wav"));

  // Damaged and no `flac` in the search path: the old file is gone and
  // nothing replaces it.
  WriteFileText("bad.flac", "fLaC but nothing else");
  {
    fs::create_directory("empty");
    // An empty directory as the whole search path, so no external `flac` can be found for the
    // fallback.
    ScopedPath path((dir() / "empty").string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConvertFlacInput("bad.flac", "!.wav"), 1);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(fs::exists("!.wav"));
}

// Case table: a lower-case 'f' followed by "lac" in any case is accepted, a capital 'F' or a
// missing 'f' is not, and the bare name "flac" counts.
TEST(FlacInputName, LowerCaseFThenLacInAnyCase) {
  struct Case {
    const char* name;
    bool flac;
  } cases[] = {
      {"song.flac", true}, {"song.fLaC", true}, {"dir/x.fLAC", true}, {"song.FLAC", false},
      {"song.Flac", false}, {"song.lac", false}, {"flac", true},      {"lac", false},
      {"song.mp3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFlacInputName(c.name), c.flac) << c.name;
}

}  // namespace
}  // namespace tsc
