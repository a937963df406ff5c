// MP3 input through libmad's synchronous decoder.
//
// Usage: DecodeMp3File(path, sink, user, &stats) opens the file, streams it
// through a 1 MiB buffer into libmad and hands every decoded frame, as a
// PcmBlock of up to 1152 samples per channel, to `sink`. The sink returns
// kPcmSinkContinue to go on or kPcmSinkStop to end the decode (the analysis
// engine could not be created). Damaged frames are skipped, never fatal.
//
// Gapless: a first frame carrying a Xing/Info tag is not audio and is not
// decoded. When the tag's LAME extension records the encoder's delay and
// padding, the decoder's own delay (kMp3DecoderDelay) plus the encoder's
// delay are dropped at the start and the padding at the end, so the blocks
// hold exactly the samples the encoder was given. Without a tag every frame
// is handed on as decoded.
//
// Thread contract: worker thread only; one decode per Mp3PlayBuffer. The
// buffer is taken once per file, never per frame; the sink runs inside the
// decode on the calling thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "analyzer/jobs/pcm_block.h"

struct mad_stream;
struct mad_header;

namespace tsc {

// Samples by which a layer III decoder's output lags its frames (the
// synthesis filter bank and the overlap of the transform).
constexpr int kMp3DecoderDelay = 529;

// What the first frame's Xing/Info tag says.
struct Mp3XingInfo {
  bool isTag = false;           // the frame carries a Xing or Info tag (no audio)
  bool hasFrames = false;       // the tag counts the audio frames after it
  int64_t frames = 0;
  bool hasDelays = false;       // a LAME extension with encoder delay and padding
  int32_t encoderDelay = 0;     // samples the encoder put before the audio
  int32_t encoderPadding = 0;   // samples it added after the audio
  int32_t samplesPerFrame = 0;  // 1152 (MPEG 1) or 576 (MPEG 2 and 2.5)
};

// Reads the Xing/Info tag of one whole layer III frame (`size` bytes from its
// header on). Returns false, info->isTag false, when the frame carries none.
// Every field is bounds-checked against `size`.
bool ParseXingFrame(const unsigned char* frame, std::size_t size, Mp3XingInfo* info);

constexpr int kPcmSinkContinue = 0;  // libmad's MAD_FLOW_CONTINUE
constexpr int kPcmSinkStop = 16;     // libmad's MAD_FLOW_STOP

// Receives one decoded block; returns kPcmSinkContinue or kPcmSinkStop.
using PcmSink = int (*)(void* user, const PcmBlock* block);

constexpr std::size_t kMp3BufferBytes = 1u << 20;  // 1 MiB of file data
constexpr int kMp3NameCapacity = 4096;

// Per-file decoder state handed to libmad as its callback data.
struct Mp3PlayBuffer {
  unsigned char* buffer = nullptr;  // kMp3BufferBytes of file data
  std::FILE* file = nullptr;        // the MP3 file, opened "rb"
  bool endOfFile = false;           // a read returned nothing
  bool guardAdded = false;          // zero guard bytes appended after the file's end
  int64_t length = 0;               // file bytes less a 128-byte ID3v1 "TAG" trailer
  int32_t frameLimit = -1;          // -1: no limit
  int32_t frameCounter = 0;         // frame headers seen
  int64_t playTimeMs = 0;           // summed frame durations
  int status = 1;                   // 1 = stopped, 4 = playing
  bool describe = false;            // print the description line for the next header
  int32_t decodeErrors = 0;         // recoverable errors other than lost sync
  int32_t blocksOut = 0;            // blocks handed to the sink
  mad_stream* stream = nullptr;     // libmad's stream (seen by the input callback)
  bool tagFound = false;            // the Xing/Info tag frame was seen (and skipped)
  Mp3XingInfo xing;                 // its contents
  int64_t decodedSamples = 0;       // samples per channel decoded so far
  int64_t keepFrom = 0;             // first decoded sample handed on
  int64_t keepTo = -1;              // decoded samples from here on are dropped (-1: none)
  int64_t samplesOut = 0;           // samples per channel handed on
  bool sinkStopped = false;         // the sink asked to stop
  char fileName[kMp3NameCapacity] = {};
  PcmSink sink = nullptr;
  void* sinkUser = nullptr;
  PcmBlock block;                   // the block handed to the sink
};

// libmad input callback: moves the unconsumed tail to the front of the
// buffer, fills the rest from the file and hands it to the stream. Returns
// MAD_FLOW_STOP once a read gave nothing.
int Mp3ReadInput(void* data, mad_stream* stream);

// libmad header callback: counts frames, sums the play time and prints the
// one description line per file to standard error. A Xing/Info tag frame
// before the first audio is read for its gapless fields and skipped.
int Mp3ReadHeader(void* data, const mad_header* header);

// Length of an open file in bytes, less 128 when its last 128 bytes begin
// with "TAG"; the file is rewound. -1 when it cannot be measured.
int64_t Mp3StreamLength(std::FILE* f);

// Length of the file in bytes, less 128 when its last 128 bytes begin with
// "TAG" (an ID3 version 1 trailer); -1 when the file cannot be read.
int64_t Mp3AudioLength(const char* path);

enum Mp3Result {
  kMp3Decoded = 0,      // decoded to its end (damaged frames skipped)
  kMp3Stopped = 1,      // the sink asked to stop
  kMp3OpenFailed = -1,  // the file could not be opened
  kMp3NoMemory = -2,    // the input buffer could not be taken
};

struct Mp3Stats {
  int32_t frames = 0;        // audio frame headers seen (a tag frame is not audio)
  int32_t blocks = 0;        // blocks handed to the sink
  int32_t decodeErrors = 0;  // damaged frames skipped
  int64_t length = 0;        // Mp3AudioLength of the file
  int64_t samples = 0;       // samples per channel handed to the sink
  bool tagFrame = false;     // a Xing/Info tag frame was skipped
  bool gapless = false;      // its encoder delay and padding were removed
  int32_t encoderDelay = 0;
  int32_t encoderPadding = 0;
};

// Decodes one MP3 file into `sink`. Prints the job driver's debug lines
// ("lstread mp3 playbuf.filename = %s\n", "lstread mp3 fopen(%s) = %lX\n",
// "lstread call mad_decoder_run\n") to standard output. `stats` may be null.
[[nodiscard]] Mp3Result DecodeMp3File(const char* path, PcmSink sink, void* user, Mp3Stats* stats);

// The same on a file already open for reading from its start (`name` for
// messages); the file stays open. Prints "lstread call mad_decoder_run\n".
[[nodiscard]] Mp3Result DecodeMp3Stream(std::FILE* file, const char* name, PcmSink sink, void* user,
                                        Mp3Stats* stats);

}  // namespace tsc
