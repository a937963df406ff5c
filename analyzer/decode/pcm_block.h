// One decoded block of audio as every decoder hands it to the analysis:
// up to 1152 samples per channel in signed fixed point with 28 fractional
// bits (1.0 = 2^28), the layout of libmad's decoded frame. Every reader and
// decoder of this folder hands its blocks to one kind of sink, which answers
// with one continue/stop code.
#pragma once

#include <cstdint>

namespace tsc {

constexpr int kPcmBlockMax = 1152;
constexpr int kPcmFracBits = 28;

// Sample rates an input may have: the resampler's range.
constexpr uint32_t kMinInputRate = 2000;    // Hz
constexpr uint32_t kMaxInputRate = 768000;  // Hz

struct PcmBlock {
  uint32_t sampleRate = 0;  // Hz
  uint16_t channels = 0;    // 1 or 2
  uint16_t length = 0;      // samples per channel, at most kPcmBlockMax
  int32_t left[kPcmBlockMax];
  int32_t right[kPcmBlockMax];
};

// A sink's answer to a block.
enum PcmSinkReply : int {
  kPcmSinkContinue = 0,  // hand on the next block
  kPcmSinkStop = 1,      // end the decode now
};

// Receives every decoded block with the decoder's caller's `user` pointer.
using PcmSink = PcmSinkReply (*)(void* user, const PcmBlock* block);

}  // namespace tsc
