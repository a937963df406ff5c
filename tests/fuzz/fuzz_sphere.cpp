// SPHERE reader: any header text must be read or refused safely.
#include <cstdlib>

#include "analyzer/decode/wav_reader.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

tsc::PcmSinkReply Sink(void* user, const tsc::PcmBlock* b) {
  if (b->length > tsc::kPcmBlockMax || b->channels != 1) std::abort();
  int64_t* count = static_cast<int64_t*>(user);
  *count += b->length;
  return tsc::kPcmSinkContinue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = tsc::fuzz::OpenAsFile(data, size);
  if (!f) return 0;
  int64_t count = 0;
  (void)tsc::ReadSphereFile(f, "fuzz.sph", Sink, &count);
  std::fclose(f);
  // Never more samples than the file holds behind its 1024-byte header.
  if (count > 0 && count > static_cast<int64_t>(size - 1024) / 2) std::abort();
  return 0;
}
