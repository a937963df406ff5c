// WAV reader: any bytes must be read or refused without reading outside a
// buffer, and every block must stay within 1152 frames.
#include <cstdlib>

#include "analyzer/decode/wav_reader.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

tsc::PcmSinkReply Sink(void* user, const tsc::PcmBlock* b) {
  if (b->length > tsc::kPcmBlockMax || b->channels < 1 || b->channels > 2) std::abort();
  int64_t* sum = static_cast<int64_t*>(user);
  for (int i = 0; i < b->length; ++i) *sum += b->left[i] ^ b->right[i];
  return tsc::kPcmSinkContinue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = tsc::fuzz::OpenAsFile(data, size);
  if (!f) return 0;
  int64_t sum = 0;
  tsc::WavFormat fmt;
  if (tsc::ParseWavHeader(f, "fuzz.wav", &fmt) == tsc::kReadOk) {
    // Frames never exceed what the file holds behind the data offset.
    const int64_t frameBytes = fmt.channels * (fmt.bits / 8);
    if (fmt.frames < 0 || fmt.dataOffset + fmt.frames * frameBytes > static_cast<int64_t>(size)) std::abort();
  }
  (void)tsc::ReadWavFile(f, "fuzz.wav", Sink, &sum);
  std::fclose(f);
  return 0;
}
