/*
 * Reads WAV and NIST SPHERE files into PcmBlocks for a sink. ParseWavHeader walks the RIFF chunks,
 * checks the format and works out a frame count the file can hold; ReadWavFile then seeks to the
 * samples. ReadSphereFile parses its fixed 1024-byte text header itself. Both hand a WavFormat to
 * ReadBlocks, which reads up to 1152 frames at a time, converts them with ConvertWav or
 * ConvertSphere to fixed point with 28 fractional bits, and stops when the sink says so. Refusals
 * go through Refuse, which sets the status text.
 */
#include "analyzer/decode/wav_reader.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "analyzer/core/file_write.h"
#include "analyzer/core/status_text.h"

namespace tsc {
namespace {

constexpr int kSphereHeaderBytes = 1024;
constexpr int kSphereKeyScan = 960;  // offsets searched for the header keys

// Little-endian regardless of the host's byte order.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

ReadResult Refuse(const char* name, const char* why) {
  SetStatusText("Couldn't read %s: %s", name, why);
  return kReadRefused;
}

// fread that fills the rest with zeros; returns the bytes read.
std::size_t ReadFill(FILE* f, void* dst, std::size_t bytes) {
  const std::size_t got = std::fread(dst, 1, bytes, f);
  // A short read, as from a file that is cut off, delivers zeros rather than an error.
  if (got < bytes) std::memset(static_cast<char*>(dst) + got, 0, bytes - got);
  return got;
}

// Float to 28-bit fixed point: trunc(f * 2^28 + 0.5), pinned at the int32
// limits (|f| >= 8) and 0 for NaN.
int32_t FloatToFixed(float f) {
  // E.g. 0.5 gives 134217728.5, so 134217728; -0.5 gives -134217727.5, which truncates toward zero
  // to -134217727.
  const double v = static_cast<double>(f) * 268435456.0 + 0.5;
  // Only NaN compares unequal to itself.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// One block of raw frames, as read from the file.
struct RawBlock {
  // 8 bytes per frame is the widest layout read: two 32-bit floats.
  unsigned char bytes[kPcmBlockMax * 8];
};

void ConvertBlock(const WavFormat& fmt, const unsigned char* raw, int length, PcmBlock* b) {
  const int ch = fmt.channels;
  if (fmt.formatTag == 3) {
    for (int i = 0; i < length; ++i) {
      float l, r;
      std::memcpy(&l, raw + 4 * (i * ch), 4);
      b->left[i] = FloatToFixed(l);
      if (ch == 2) {
        std::memcpy(&r, raw + 4 * (2 * i + 1), 4);
        b->right[i] = FloatToFixed(r);
      } else {
        b->right[i] = b->left[i];
      }
    }
  } else if (fmt.bits == 24) {
    for (int i = 0; i < length; ++i) {
      const unsigned char* p = raw + 3 * ch * i;
      // Sign-extended 24-bit value, x 2^5.
      int32_t l = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >>
                  8;
      // E.g. the largest value 0x7FFFFF becomes 268435424, just under 2^28.
      b->left[i] = l * 32;
      if (ch == 2) {
        int32_t r =
            static_cast<int32_t>(static_cast<uint32_t>(p[3]) << 8 | static_cast<uint32_t>(p[4]) << 16 |
                                 static_cast<uint32_t>(p[5]) << 24) >>
            8;
        b->right[i] = r * 32;
      }
    }
  } else {
    for (int i = 0; i < length; ++i) {
      // x 8192 = 2^13 brings 16-bit full scale 2^15 to 2^28.
      b->left[i] = static_cast<int16_t>(Le16(raw + 2 * (i * ch))) * 8192;
      if (ch == 2) b->right[i] = static_cast<int16_t>(Le16(raw + 2 * (2 * i + 1))) * 8192;
    }
  }
}

// Reads `frames` frames of `frameBytes` from the current position in blocks
// of 1152 (one block of length 0 when there are none).
ReadResult ReadBlocks(FILE* f, const WavFormat& fmt, int frameBytes, PcmSink sink, void* user,
                      int (*convert)(const WavFormat&, const unsigned char*, int, PcmBlock*)) {
  // Per-thread buffers reused for every block, so the block handed to sink is overwritten by the
  // next one and is valid only during the call.
  static thread_local RawBlock raw;
  static thread_local PcmBlock block;
  block.sampleRate = fmt.sampleRate;
  block.channels = static_cast<uint16_t>(fmt.channels);
  int64_t p = 0;
  bool last = false;
  while (!last) {
    int64_t len = kPcmBlockMax;
    // The last block takes what remains; e.g. 2304 frames give two full blocks and no empty third,
    // and 0 frames give one block of length 0.
    if (p + len >= fmt.frames) {
      len = fmt.frames - p;
      last = true;
    }
    ReadFill(f, raw.bytes, static_cast<std::size_t>(len) * static_cast<std::size_t>(frameBytes));
    p += len;
    block.length = static_cast<uint16_t>(len);
    convert(fmt, raw.bytes, static_cast<int>(len), &block);
    if (sink(user, &block) == kPcmSinkStop) return kReadStopped;
  }
  return kReadOk;
}

int ConvertWav(const WavFormat& fmt, const unsigned char* raw, int length, PcmBlock* b) {
  ConvertBlock(fmt, raw, length, b);
  return 0;
}

int ConvertSphere(const WavFormat&, const unsigned char* raw, int length, PcmBlock* b) {
  // Only left is filled; SPHERE input here is mono.
  for (int i = 0; i < length; ++i) b->left[i] = static_cast<int16_t>(Le16(raw + 2 * i)) * 8192;
  return 0;
}

// Plausible when 0 <= f2 <= f1 and f2 is at least half of f1 (integer halving).
bool PlausibleFrames(int64_t f2, int64_t f1) { return !(f2 > f1 || f2 < 0 || f2 < f1 / 2); }

}  // namespace

ReadResult ParseWavHeader(FILE* f, const char* name, WavFormat* fmt) {
  *fmt = WavFormat{};
  const int64_t size = FileSizeOf(f);
  unsigned char riff[12];
  // A FileSizeOf result of -1 also fails the size test.
  if (size < 12 || std::fseek(f, 0, SEEK_SET) != 0 || std::fread(riff, 1, 12, f) != 12)
    return Refuse(name, "file shorter than a WAV header");
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return Refuse(name, "not a RIFF/WAVE file");
  const uint32_t riffSize = Le32(riff + 4);

  // Walk the chunks for "fmt " and "data"; every step moves forward by at
  // least 8 bytes and stops at the end of the file.
  bool haveFmt = false, haveData = false;
  int64_t dataOffset = 0, dataSize = 0;
  int64_t pos = 12;
  while (pos + 8 <= size && !(haveFmt && haveData)) {
    unsigned char ck[8];
    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || std::fread(ck, 1, 8, f) != 8) break;
    // Sizes up to 2^32 - 1 fit in int64, so pos and the sums below cannot overflow.
    const int64_t ckSize = Le32(ck + 4);
    // Only the first fmt and data chunks count; later duplicates are skipped like any other chunk.
    if (std::memcmp(ck, "fmt ", 4) == 0 && !haveFmt) {
      if (ckSize < 16 || pos + 8 + ckSize > size) return Refuse(name, "format chunk shorter than it must be");
      unsigned char b[40] = {};
      // At most 40 bytes, which is enough to reach the extensible sub-format at offset 24.
      const std::size_t want = ckSize < 40 ? static_cast<std::size_t>(ckSize) : 40;
      if (std::fread(b, 1, want, f) != want) return Refuse(name, "format chunk cut short");
      fmt->formatTag = Le16(b);
      fmt->channels = static_cast<int16_t>(Le16(b + 2));
      fmt->sampleRate = Le32(b + 4);
      fmt->bits = static_cast<int16_t>(Le16(b + 14));
      if (fmt->formatTag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the tag.
        if (want < 40) return Refuse(name, "extensible format chunk shorter than it must be");
        fmt->formatTag = Le16(b + 24);
      }
      haveFmt = true;
    } else if (std::memcmp(ck, "data", 4) == 0 && !haveData) {
      dataOffset = pos + 8;
      // Not checked against the file here; the frame count below weighs it against the file size.
      dataSize = ckSize;
      haveData = true;
    }
    // Chunks are padded to an even length; e.g. a 5-byte chunk at 12 moves pos to 26.
    pos += 8 + ckSize + (ckSize & 1);
  }
  if (!haveFmt) return Refuse(name, "no format chunk");
  if (!haveData) return Refuse(name, "no data chunk");

  if (fmt->channels != 1 && fmt->channels != 2) return Refuse(name, "only 1 or 2 channels can be read");
  const bool intPcm = fmt->formatTag == 1 && (fmt->bits == 16 || fmt->bits == 24);
  const bool floatPcm = fmt->formatTag == 3 && fmt->bits == 32;
  if (!intPcm && !floatPcm) return Refuse(name, "only 16/24-bit integer or 32-bit float samples can be read");
  if (fmt->sampleRate < kMinInputRate || fmt->sampleRate > kMaxInputRate)
    return Refuse(name, "sample rate outside 2000 ... 768000 Hz");

  // Frame count: the data size when plausible, else what the RIFF size
  // implies, else what the file holds.
  const int64_t n = static_cast<int64_t>(fmt->channels) * (fmt->bits / 8);
  // n, the bytes per frame, is non-zero because channels and bits were checked above; f1 is the
  // count of whole frames from the data offset to the end of the file.
  const int64_t f1 = (size - dataOffset) / n;
  int64_t f2 = dataSize / n;
  if (!PlausibleFrames(f2, f1)) {
    // The RIFF size counts from byte 8, so riffSize + 8 is where the RIFF says the file ends; a
    // data size larger than the file falls back to this.
    f2 = (static_cast<int64_t>(riffSize) + 8 - dataOffset) / n;
    // Else every whole frame up to the end of the file.
    if (!PlausibleFrames(f2, f1)) f2 = f1;
  }
  fmt->frames = f2;
  fmt->dataOffset = dataOffset;
  return kReadOk;
}

ReadResult ReadWavFile(FILE* f, const char* name, PcmSink sink, void* user) {
  WavFormat fmt;
  const ReadResult r = ParseWavHeader(f, name, &fmt);
  if (r != kReadOk) return r;
  if (fseeko(f, static_cast<off_t>(fmt.dataOffset), SEEK_SET) != 0)
    return Refuse(name, "cannot seek to the samples");
  // Bytes per frame from the checked header, e.g. 4 for 16-bit stereo.
  return ReadBlocks(f, fmt, fmt.channels * (fmt.bits / 8), sink, user, ConvertWav);
}

ReadResult ReadSphereFile(FILE* f, const char* name, PcmSink sink, void* user) {
  const int64_t size = FileSizeOf(f);
  char header[kSphereHeaderBytes + 1];
  if (size < kSphereHeaderBytes || std::fseek(f, 0, SEEK_SET) != 0 ||
      std::fread(header, 1, kSphereHeaderBytes, f) != kSphereHeaderBytes)
    return Refuse(name, "file shorter than a SPHERE header");
  // The NUL at byte 1024 keeps strncmp and sscanf inside the buffer.
  header[kSphereHeaderBytes] = '\0';
  bool haveRate = false, haveCount = false;
  long long rate = 0, count = 0;
  // Keys are looked for at each offset 0 ... 959; a later match replaces an earlier value, and a
  // later match that does not parse clears the flag.
  for (int i = 0; i < kSphereKeyScan; ++i) {
    char type[64];
    long long v;
    if (std::strncmp(header + i, "sample_rate ", 12) == 0) {
      // The header form is key, type token, value, e.g. "sample_rate -i 16000".
      haveRate = std::sscanf(header + i + 12, "%63s %lld", type, &v) == 2;
      if (haveRate) rate = v;
    }
    if (std::strncmp(header + i, "sample_count ", 13) == 0) {
      haveCount = std::sscanf(header + i + 13, "%63s %lld", type, &v) == 2;
      if (haveCount) count = v;
    }
  }
  if (!haveRate || rate < kMinInputRate || rate > kMaxInputRate)
    return Refuse(name, "SPHERE sample_rate missing or outside 2000 ... 768000 Hz");
  if (!haveCount || count < 0) return Refuse(name, "SPHERE sample_count missing or negative");
  WavFormat fmt;
  fmt.formatTag = 1;
  fmt.channels = 1;
  fmt.sampleRate = static_cast<uint32_t>(rate);
  fmt.bits = 16;
  // A count beyond the file ends at the end of the file.
  const int64_t inFile = (size - kSphereHeaderBytes) / 2;
  fmt.frames = count < inFile ? count : inFile;
  fmt.dataOffset = kSphereHeaderBytes;
  return ReadBlocks(f, fmt, 2, sink, user, ConvertSphere);
}

}  // namespace tsc
