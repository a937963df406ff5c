#include "analyzer/audio/mp3_decoder.h"

#include <mad.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "analyzer/dsp/alloc_log.h"

namespace tsc {

static_assert(MAD_F_FRACBITS == kPcmFracBits, "PcmBlock uses libmad's fixed-point format");
static_assert(sizeof(mad_fixed_t) == sizeof(int32_t));

namespace {

const char* LayerName(mad_layer layer) {
  switch (layer) {
    case MAD_LAYER_I: return "I";
    case MAD_LAYER_II: return "II";
    case MAD_LAYER_III: return "III";
  }
  return "?";
}

const char* ModeName(mad_mode mode) {
  switch (mode) {
    case MAD_MODE_SINGLE_CHANNEL: return "mono";
    case MAD_MODE_DUAL_CHANNEL: return "dual-channel";
    case MAD_MODE_JOINT_STEREO: return "joint-stereo";
    case MAD_MODE_STEREO: return "stereo";
  }
  return "?";
}

mad_flow Mp3Output(void* data, const mad_header*, mad_pcm* pcm) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  PcmBlock& b = pb->block;
  const unsigned n = pcm->length <= kPcmBlockMax ? pcm->length : kPcmBlockMax;
  b.sampleRate = pcm->samplerate;
  b.channels = pcm->channels;
  b.length = static_cast<uint16_t>(n);
  std::memcpy(b.left, pcm->samples[0], n * sizeof(int32_t));
  if (pcm->channels == 2) std::memcpy(b.right, pcm->samples[1], n * sizeof(int32_t));
  ++pb->blocksOut;
  if (pb->sink == nullptr) return MAD_FLOW_CONTINUE;
  if (pb->sink(pb->sinkUser, &b) != kPcmSinkStop) return MAD_FLOW_CONTINUE;
  pb->sinkStopped = true;
  return MAD_FLOW_STOP;
}

// Behaves as libmad's default handling (skip the damaged frame and go on;
// CRC errors cannot occur with MAD_OPTION_IGNORECRC) and counts the damage.
mad_flow Mp3Error(void* data, mad_stream* stream, mad_frame*) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  if (stream->error != MAD_ERROR_LOSTSYNC) ++pb->decodeErrors;
  return MAD_FLOW_CONTINUE;
}

mad_flow ReadInputFlow(void* data, mad_stream* stream) {
  return static_cast<mad_flow>(Mp3ReadInput(data, stream));
}

mad_flow ReadHeaderFlow(void* data, const mad_header* header) {
  return static_cast<mad_flow>(Mp3ReadHeader(data, header));
}

}  // namespace

int Mp3ReadInput(void* data, mad_stream* stream) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  if (pb->endOfFile || pb->file == nullptr) {
    pb->status = 1;
    return MAD_FLOW_STOP;
  }
  if (pb->buffer == nullptr) {
    std::fputs("read_from_fd called with null buf!\n", stderr);
    pb->status = 1;
    return MAD_FLOW_STOP;
  }
  // Keep what libmad has not consumed: from the next frame to the end of the
  // data handed over last time.
  std::size_t kept = 0;
  if (stream->next_frame != nullptr && stream->buffer == pb->buffer) {
    kept = static_cast<std::size_t>(stream->bufend - stream->next_frame);
    if (kept > kMp3BufferBytes) kept = 0;
    if (kept > 0) std::memmove(pb->buffer, stream->next_frame, kept);
  }
  const std::size_t got = std::fread(pb->buffer + kept, 1, kMp3BufferBytes - kept, pb->file);
  if (got == 0) {
    // libmad decodes a frame only when MAD_BUFFER_GUARD bytes follow it: add
    // them once so the file's last complete frame is not lost. An incomplete
    // frame at the end stays undecoded.
    if (!pb->guardAdded && kept > 0 && kept + MAD_BUFFER_GUARD <= kMp3BufferBytes) {
      pb->guardAdded = true;
      std::memset(pb->buffer + kept, 0, MAD_BUFFER_GUARD);
      mad_stream_buffer(stream, pb->buffer, kept + MAD_BUFFER_GUARD);
      return MAD_FLOW_CONTINUE;
    }
    pb->endOfFile = true;
    pb->status = 1;
    return MAD_FLOW_STOP;
  }
  mad_stream_buffer(stream, pb->buffer, kept + got);
  return MAD_FLOW_CONTINUE;
}

int Mp3ReadHeader(void* data, const mad_header* header) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  ++pb->frameCounter;
  pb->playTimeMs += mad_timer_count(header->duration, MAD_UNITS_MILLISECONDS);
  if (pb->describe) {
    pb->describe = false;
    std::fprintf(stderr, "MPEG 1.0 layer %s, %ld kbit/s, %d Hz %s\n", LayerName(header->layer),
                 static_cast<long>(header->bitrate / 1000), static_cast<int>(header->samplerate),
                 ModeName(header->mode));
  }
  pb->status = 4;
  if (pb->frameLimit >= 0 && pb->frameCounter > pb->frameLimit) return MAD_FLOW_STOP;
  return MAD_FLOW_CONTINUE;
}

int64_t Mp3StreamLength(std::FILE* f) {
  int64_t length = -1;
  if (fseeko(f, 0, SEEK_END) == 0) {
    length = static_cast<int64_t>(ftello(f));
    char tag[3];
    if (length >= 128 && fseeko(f, -128, SEEK_END) == 0 && std::fread(tag, 1, 3, f) == 3 &&
        std::memcmp(tag, "TAG", 3) == 0) {
      length -= 128;
    }
  }
  std::rewind(f);
  return length;
}

int64_t Mp3AudioLength(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  const int64_t length = Mp3StreamLength(f);
  std::fclose(f);
  return length;
}

Mp3Result DecodeMp3File(const char* path, PcmSink sink, void* user, Mp3Stats* stats) {
  std::printf("lstread mp3 playbuf.filename = %s\n", path);
  std::FILE* f = std::fopen(path, "rb");
  std::printf("lstread mp3 fopen(%s) = %lX\n", path, reinterpret_cast<unsigned long>(f));
  std::fflush(stdout);
  if (f == nullptr) return kMp3OpenFailed;
  const Mp3Result r = DecodeMp3Stream(f, path, sink, user, stats);
  std::fclose(f);
  return r;
}

Mp3Result DecodeMp3Stream(std::FILE* file, const char* name, PcmSink sink, void* user, Mp3Stats* stats) {
  // The play buffer holds a PcmBlock (9 KB): keep it off the worker's stack.
  auto* pb = new (std::nothrow) Mp3PlayBuffer;
  if (pb == nullptr) return kMp3NoMemory;
  std::snprintf(pb->fileName, sizeof pb->fileName, "%s", name);
  pb->describe = true;
  pb->sink = sink;
  pb->sinkUser = user;
  pb->file = file;
  pb->buffer = static_cast<unsigned char*>(LoggedAlloc(kMp3BufferBytes));
  if (pb->buffer == nullptr) {
    delete pb;
    return kMp3NoMemory;
  }

  mad_decoder decoder;
  mad_decoder_init(&decoder, pb, ReadInputFlow, ReadHeaderFlow, nullptr, Mp3Output, Mp3Error, nullptr);
  pb->length = Mp3StreamLength(file);
  mad_decoder_options(&decoder, MAD_OPTION_IGNORECRC);
  std::printf("lstread call mad_decoder_run\n");
  std::fflush(stdout);
  mad_decoder_run(&decoder, MAD_DECODER_MODE_SYNC);
  mad_decoder_finish(&decoder);

  if (stats != nullptr) {
    stats->frames = pb->frameCounter;
    stats->blocks = pb->blocksOut;
    stats->decodeErrors = pb->decodeErrors;
    stats->length = pb->length;
  }
  const bool stopped = pb->sinkStopped;
  LoggedFree(pb->buffer);
  delete pb;
  return stopped ? kMp3Stopped : kMp3Decoded;
}

}  // namespace tsc
