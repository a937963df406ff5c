// Readers of the two uncompressed input formats: WAV (walking the RIFF
// chunks) and NIST SPHERE. Both hand blocks of at most 1152 frames in
// 28-bit fixed point to a sink.
//
// Every size in a header is checked against the file: nothing reads past a
// buffer, and no header can make a reader allocate or loop without bound.
// Refusals set the status text naming the file and return kReadRefused.
#pragma once

#include <cstdint>
#include <cstdio>

#include "analyzer/decode/pcm_block.h"

namespace tsc {

enum ReadResult {
  kReadOk = 0,
  kReadRefused = -1,  // format not convertible or header broken; status text says why
  kReadStopped = -2,  // the sink answered kPcmSinkStop
};

// What the header says, as the reader will use it.
struct WavFormat {
  int formatTag = 0;  // 1 integer PCM, 3 float (an extensible header's sub-format)
  int channels = 0;
  uint32_t sampleRate = 0;
  int bits = 0;
  int64_t frames = 0;      // frames the reader will deliver
  int64_t dataOffset = 0;  // byte offset of the first sample
};

// Parses the header of an open WAV file (from its start). Returns kReadOk and
// fills *fmt, or kReadRefused with the status text set. `name` appears in
// the status text.
[[nodiscard]] ReadResult ParseWavHeader(FILE* f, const char* name, WavFormat* fmt);

// Reads a whole WAV file: header, then blocks of 1152 frames to sink. A file
// without samples gives one block of length 0.
[[nodiscard]] ReadResult ReadWavFile(FILE* f, const char* name, PcmSink sink, void* user);

// Reads a whole NIST SPHERE file (1024-byte header with "sample_rate" and
// "sample_count", then 16-bit little-endian mono samples).
[[nodiscard]] ReadResult ReadSphereFile(FILE* f, const char* name, PcmSink sink, void* user);

}  // namespace tsc
