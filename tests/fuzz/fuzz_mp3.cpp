// MP3 decoding: any bytes decode or are skipped without reading outside a
// buffer or hanging, and every block stays within 1152 samples. The bytes are
// also read as one tag frame on their own (a Xing/Info tag with hostile
// fields must not read past the frame or set impossible delays).
#include <cstdio>
#include <cstdlib>

#include "analyzer/decode/mp3_decoder.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace tsc {
// The allocation log writes a file per allocation; the decoder's one buffer
// comes straight from the heap here.
void* LoggedAlloc(size_t size) { return std::malloc(size); }
void LoggedFree(void* block) { std::free(block); }
}  // namespace tsc

namespace {

tsc::PcmSinkReply Sink(void* user, const tsc::PcmBlock* b) {
  if (b->length > tsc::kPcmBlockMax || b->channels < 1 || b->channels > 2) std::abort();
  int64_t* sum = static_cast<int64_t*>(user);
  for (int i = 0; i < b->length; ++i) *sum += b->left[i] ^ (b->channels == 2 ? b->right[i] : 0);
  return tsc::kPcmSinkContinue;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The job driver's debug lines go to standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsc::Mp3XingInfo xing;
  if (tsc::ParseXingFrame(data, size, &xing) != xing.isTag) std::abort();
  if (xing.encoderDelay < 0 || xing.encoderDelay > 4095 || xing.encoderPadding < 0 ||
      xing.encoderPadding > 4095)
    std::abort();
  FILE* f = tsc::fuzz::OpenAsFile(data, size);
  if (!f) return 0;
  int64_t sum = 0;
  tsc::Mp3Stats stats;
  if (tsc::DecodeMp3Stream(f, "fuzz.mp3", Sink, &sum, &stats) != tsc::kMp3Decoded) std::abort();
  if (stats.length < 0 || stats.length > static_cast<int64_t>(size)) std::abort();
  std::fclose(f);
  return 0;
}
