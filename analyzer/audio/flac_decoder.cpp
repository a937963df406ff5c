/*
 * Converts a FLAC file into a 16- or 24-bit integer PCM WAVE file, and can fall back to an
 * external flac process. libFLAC's callbacks share one FlacToWave state. The format is fixed from
 * STREAMINFO or from the first frame, and a header with zero length is written then. Each frame is
 * converted into a scratch buffer and appended, and after decoding the header is rewritten with
 * the real frame count. Output goes to a temporary name and is renamed only if no step failed;
 * otherwise the partial file is removed.
 */
#include "analyzer/audio/flac_decoder.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analyzer/dsp/input_file.h"
#include "analyzer/dsp/status_text.h"

// Passed to posix_spawnp so the external decoder inherits this process's environment.
extern char** environ;

namespace tsc {

namespace {

constexpr uint32_t kMaxFlacBlock = 65535;         // largest FLAC block size
// 36 is the header size minus the 8-byte "RIFF" chunk head, which the RIFF size field also counts
// along with the data.
constexpr uint64_t kMaxWaveData = 0xFFFFFFFFull - 36;  // RIFF size must fit 32 bits

// State shared by the three decoder callbacks through libFLAC's client-data pointer. Once failed
// is set, the next write callback aborts decoding.
struct FlacToWave {
  const char* inputPath = nullptr;
  std::FILE* out = nullptr;
  bool failed = false;
  const char* failure = nullptr;  // first reason, for the message
  bool haveFormat = false;
  uint32_t channels = 0;
  uint32_t sourceBits = 0;
  uint32_t sampleRate = 0;
  uint32_t outBytes = 0;      // 2 or 3 bytes per output sample
  uint64_t totalSamples = 0;  // per channel, from STREAMINFO (0 = unknown)
  uint64_t written = 0;       // frames written
  // Interleaved output for one block, sized for kMaxFlacBlock frames; DecodeFlacToWave frees it.
  unsigned char* scratch = nullptr;
};

// Stores the low bytes of v in little-endian order, e.g. v = 0x123456 with 3 bytes gives 56 34 12.
void PutLe(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Only the first reason is kept; later failures just leave the flag set.
void Fail(FlacToWave* s, const char* why) {
  if (!s->failed) s->failure = why;
  s->failed = true;
}

// Seeks to the start and writes the 44-byte header. Example: 2 channels at 16 bits gives
// blockAlign 4, so 1000 frames give data 4000 and a RIFF size of 4036. The first call leaves the
// file position at 44, where frames are then appended.
bool WriteWaveHeader(FlacToWave* s, uint64_t frames) {
  const uint32_t blockAlign = s->channels * s->outBytes;
  const uint64_t data = frames * blockAlign;
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  PutLe(h + 4, static_cast<uint32_t>(data + 36), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, 1, 2);  // integer PCM
  PutLe(h + 22, s->channels, 2);
  PutLe(h + 24, s->sampleRate, 4);
  PutLe(h + 28, s->sampleRate * blockAlign, 4);
  PutLe(h + 32, blockAlign, 2);
  PutLe(h + 34, s->outBytes * 8, 2);
  std::memcpy(h + 36, "data", 4);
  PutLe(h + 40, static_cast<uint32_t>(data), 4);
  return std::fseek(s->out, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, s->out) == sizeof h;
}

// Fixes the output format from the first frame (or STREAMINFO) and writes a
// provisional header.
bool StartOutput(FlacToWave* s, uint32_t channels, uint32_t bits, uint32_t rate) {
  // Accepts 1 to 8 channels and 4 to 32 bits; sources of up to 16 bits get 2 output bytes, wider
  // ones get 3.
  if (channels < 1 || channels > 8 || bits < 4 || bits > 32 || rate == 0) {
    Fail(s, "unsupported stream format");
    return false;
  }
  s->channels = channels;
  s->sourceBits = bits;
  s->sampleRate = rate;
  s->outBytes = bits <= 16 ? 2 : 3;
  // The worst case is 8 channels at 3 bytes: 65535 * 24, about 1.5 MB.
  s->scratch = static_cast<unsigned char*>(std::malloc(size_t{kMaxFlacBlock} * channels * s->outBytes));
  if (s->scratch == nullptr) {
    Fail(s, "out of memory");
    return false;
  }
  s->haveFormat = true;
  if (!WriteWaveHeader(s, 0)) {
    Fail(s, "cannot write the WAVE file");
    return false;
  }
  return true;
}

void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* s = static_cast<FlacToWave*>(data);
  // Only the first STREAMINFO counts, and only if no frame has fixed the format yet.
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO || s->haveFormat) return;
  const FLAC__StreamMetadata_StreamInfo& si = m->data.stream_info;
  s->totalSamples = si.total_samples;
  // The result is dropped because a failure is recorded in s, and OnWrite then aborts.
  StartOutput(s, si.channels, si.bits_per_sample, si.sample_rate);
}

FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data) {
  auto* s = static_cast<FlacToWave*>(data);
  if (s->failed) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const FLAC__FrameHeader& fh = frame->header;
  if (!s->haveFormat && !StartOutput(s, fh.channels, fh.bits_per_sample, fh.sample_rate))
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // Every frame must match the fixed channel count and bit depth, or the header's blockAlign would
  // not describe the data.
  if (fh.channels != s->channels || fh.bits_per_sample != s->sourceBits || fh.blocksize > kMaxFlacBlock) {
    Fail(s, "frame format differs from the stream's");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint32_t n = fh.blocksize;
  const uint32_t ch = s->channels;
  const uint32_t ob = s->outBytes;
  // Widen to 16 or 24 bits by shifting left; narrow 25..32 bits to 24.
  const int target = ob == 2 ? 16 : 24;
  // Example: 12-bit gives shift 4 to 16 bits, 20-bit gives shift 4 to 24 bits, and 32-bit gives
  // shift -8, an arithmetic right shift. The left shift runs on the unsigned value so that
  // negative samples are shifted without signed overflow.
  const int shift = target - static_cast<int>(s->sourceBits);
  unsigned char* p = s->scratch;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t c = 0; c < ch; ++c) {
      const int32_t x = buffer[c][i];
      const int32_t y = shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << shift) : (x >> -shift);
      PutLe(p, static_cast<uint32_t>(y), static_cast<int>(ob));
      p += ob;
    }
  }
  const size_t bytes = static_cast<size_t>(p - s->scratch);
  // Checked before writing, on the running data size including this frame, so the 32-bit size
  // fields in the final header cannot wrap.
  if ((s->written + n) * ch * ob > kMaxWaveData) {
    Fail(s, "decoded audio too long for a WAVE file");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (std::fwrite(s->scratch, 1, bytes, s->out) != bytes) {
    Fail(s, "cannot write the WAVE file");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  s->written += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  // Records libFLAC's text for the status; the next write callback then aborts because failed is
  // set.
  Fail(static_cast<FlacToWave*>(data), FLAC__StreamDecoderErrorStatusString[status]);
}

}  // namespace

int DecodeFlacToWave(const char* inputPath, const char* wavPath) {
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (dec == nullptr) {
    std::fputs("ERROR: allocating memory\n", stderr);
    return 1;
  }
  // All output goes to a temporary name derived from wavPath until the end.
  const std::string tmpPath = UniqueTempName(wavPath);
  FlacToWave s;
  s.inputPath = inputPath;
  s.out = std::fopen(tmpPath.c_str(), "wb");
  if (s.out == nullptr) {
    std::fprintf(stderr, "%s: ERROR: cannot create %s\n", inputPath, tmpPath.c_str());
    FLAC__stream_decoder_delete(dec);
    return 1;
  }
  // With this set, FLAC__stream_decoder_finish reports a mismatch between the decoded audio and
  // the stored MD5.
  FLAC__stream_decoder_set_md5_checking(dec, true);
  // Only a regular file, read no further than its size at open; the decoder
  // closes the stream when it finishes.
  int64_t inputSize = 0;
  std::string why;
  FILE* in = OpenBoundedStream(inputPath, &inputSize, &why);
  const FLAC__StreamDecoderInitStatus init =
      in != nullptr ? FLAC__stream_decoder_init_FILE(dec, in, OnWrite, OnMetadata, OnError, &s)
                    : FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE;
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    Fail(&s, FLAC__StreamDecoderInitStatusString[init]);
  } else {
    // The steps run in this order: decode, then check that the decoder really reached the end,
    // then finish, which does the MD5 comparison. Each step only records the first failure reason.
    if (!FLAC__stream_decoder_process_until_end_of_stream(dec)) Fail(&s, "decoding stopped");
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(dec);
    if (state != FLAC__STREAM_DECODER_END_OF_STREAM) Fail(&s, FLAC__StreamDecoderStateString[state]);
    if (!FLAC__stream_decoder_finish(dec)) Fail(&s, "MD5 signature mismatch");
  }
  FLAC__stream_decoder_delete(dec);

  // Neither STREAMINFO nor any frame arrived.
  if (!s.failed && !s.haveFormat) Fail(&s, "no audio stream");
  // Compared only when STREAMINFO gave a count; 0 means unknown.
  if (!s.failed && s.totalSamples != 0 && s.written != s.totalSamples)
    Fail(&s, "fewer samples than the stream header announces");
  if (!s.failed && !WriteWaveHeader(&s, s.written)) Fail(&s, "cannot write the WAVE file");
  // Always closed, even after a failure, so that errors from the final flush are caught as well.
  if (std::fclose(s.out) != 0) Fail(&s, "cannot write the WAVE file");
  std::free(s.scratch);

  // The target appears only after a complete and verified decode.
  if (!s.failed && std::rename(tmpPath.c_str(), wavPath) != 0) Fail(&s, "cannot rename the WAVE file");
  if (s.failed) {
    std::remove(tmpPath.c_str());
    std::fprintf(stderr, "%s: ERROR while decoding: %s\n", inputPath, s.failure != nullptr ? s.failure : "?");
    return 1;
  }
  return 0;
}

// Returns flac's exit status, or -1 if it cannot start, waiting fails, or the child did not exit
// normally. Its stdin is /dev/null so it never reads from the terminal.
int RunExternalFlacDecoder(const char* inputPath, const char* wavPath) {
  // -f: flac refuses to overwrite otherwise; "--": a name starting with '-'
  // is never read as an option.
  char* argv[] = {const_cast<char*>("flac"), const_cast<char*>("-d"), const_cast<char*>("-f"),
                  const_cast<char*>("-o"),   const_cast<char*>(wavPath), const_cast<char*>("--"),
                  const_cast<char*>(inputPath), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "flac", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "flac: cannot start the external decoder: %s\n", std::strerror(rc));
    return -1;
  }
  int status = 0;
  // Retried when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Returns 0 only when the in-process decoder succeeded; the old wavPath is removed first.
int ConvertFlacInput(const char* inputPath, const char* wavPath) {
  SetStatusText("converting flac -> tmp.wav...\n");
  std::remove(wavPath);
  if (DecodeFlacToWave(inputPath, wavPath) == 0) return 0;
  SetStatusText("WARNING: trynna decode src FLAC by ext util...\n");
  RunExternalFlacDecoder(inputPath, wavPath);
  return 1;
}

// Looks only at the last four characters, with no dot required, so "x.flac" and "myflac" both
// match; names shorter than four characters give false.
bool IsFlacInputName(const char* path) {
  const size_t n = std::strlen(path);
  if (n < 4) return false;
  const char* s = path + n - 3;
  return path[n - 4] == 'f' && std::tolower(static_cast<unsigned char>(s[0])) == 'l' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'a' &&
         std::tolower(static_cast<unsigned char>(s[2])) == 'c';
}

}  // namespace tsc
