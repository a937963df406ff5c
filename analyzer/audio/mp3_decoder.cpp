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

uint32_t BigEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

mad_flow Mp3Output(void* data, const mad_header*, mad_pcm* pcm) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  PcmBlock& b = pb->block;
  const unsigned n = pcm->length <= kPcmBlockMax ? pcm->length : kPcmBlockMax;
  // The decoded samples [first, first + n) less what lies outside
  // [keepFrom, keepTo) (the delays at the start, the padding at the end).
  const int64_t first = pb->decodedSamples;
  pb->decodedSamples += n;
  int64_t begin = pb->keepFrom > first ? pb->keepFrom - first : 0;
  int64_t end = n;
  if (pb->keepTo >= 0 && pb->keepTo - first < end) end = pb->keepTo - first;
  if (begin > n) begin = n;
  if (end <= begin) return MAD_FLOW_CONTINUE;
  const unsigned count = static_cast<unsigned>(end - begin);
  b.sampleRate = pcm->samplerate;
  b.channels = pcm->channels;
  b.length = static_cast<uint16_t>(count);
  std::memcpy(b.left, pcm->samples[0] + begin, count * sizeof(int32_t));
  if (pcm->channels == 2) std::memcpy(b.right, pcm->samples[1] + begin, count * sizeof(int32_t));
  ++pb->blocksOut;
  pb->samplesOut += count;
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

// Takes the tag's gapless fields: the decoded stream keeps the samples from
// the two delays on, and (when the tag counts the frames) ends where the
// padding begins.
void UseXingTag(Mp3PlayBuffer* pb) {
  const Mp3XingInfo& x = pb->xing;
  if (!x.hasDelays) return;
  pb->keepFrom = static_cast<int64_t>(x.encoderDelay) + kMp3DecoderDelay;
  if (x.hasFrames) {
    const int64_t samples = x.frames * x.samplesPerFrame - x.encoderDelay - x.encoderPadding;
    if (samples > 0) pb->keepTo = pb->keepFrom + samples;
  }
}

}  // namespace

bool ParseXingFrame(const unsigned char* p, std::size_t size, Mp3XingInfo* info) {
  *info = Mp3XingInfo{};
  if (p == nullptr || size < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;  // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5, 1: reserved
  const int layer = (p[1] >> 1) & 3;    // 1: layer III
  if (version == 1 || layer != 1) return false;
  const bool crc = (p[1] & 1) == 0;
  const bool mono = ((p[3] >> 6) & 3) == 3;
  const bool mpeg1 = version == 3;
  // The tag sits where the frame's side information would begin.
  const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  std::size_t pos = 4 + (crc ? 2 : 0) + sideInfo;
  if (pos + 8 > size) return false;
  if (std::memcmp(p + pos, "Xing", 4) != 0 && std::memcmp(p + pos, "Info", 4) != 0) return false;
  info->isTag = true;
  info->samplesPerFrame = mpeg1 ? 1152 : 576;
  const uint32_t flags = BigEndian32(p + pos + 4);
  pos += 8;
  if (flags & 1) {  // frame count
    if (pos + 4 > size) return true;
    info->hasFrames = true;
    info->frames = BigEndian32(p + pos);
    pos += 4;
  }
  if (flags & 2) pos += 4;    // byte count
  if (flags & 4) pos += 100;  // seek table
  if (flags & 8) pos += 4;    // quality
  // LAME extension: 9-byte encoder name, then at +21 the delay and the
  // padding, 12 bits each. Other encoders' extensions are not trusted.
  if (pos + 24 > size) return true;
  const unsigned char* ext = p + pos;
  if (std::memcmp(ext, "LAME", 4) != 0 && std::memcmp(ext, "Lavf", 4) != 0 && std::memcmp(ext, "Lavc", 4) != 0)
    return true;
  info->hasDelays = true;
  info->encoderDelay = ext[21] << 4 | ext[22] >> 4;
  info->encoderPadding = (ext[22] & 0x0F) << 8 | ext[23];
  return true;
}

int Mp3ReadInput(void* data, mad_stream* stream) {
  auto* pb = static_cast<Mp3PlayBuffer*>(data);
  pb->stream = stream;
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
  // A tag frame before any audio: read it, then skip it undecoded.
  bool tag = false;
  const mad_stream* st = pb->stream;
  if (!pb->tagFound && pb->blocksOut == 0 && pb->decodedSamples == 0 && header->layer == MAD_LAYER_III &&
      st != nullptr && st->this_frame != nullptr && st->next_frame > st->this_frame) {
    tag = ParseXingFrame(st->this_frame, static_cast<std::size_t>(st->next_frame - st->this_frame), &pb->xing);
    if (tag) {
      pb->tagFound = true;
      UseXingTag(pb);
    }
  }
  if (!tag) {
    ++pb->frameCounter;
    pb->playTimeMs += mad_timer_count(header->duration, MAD_UNITS_MILLISECONDS);
  }
  if (pb->describe) {
    pb->describe = false;
    std::fprintf(stderr, "MPEG 1.0 layer %s, %ld kbit/s, %d Hz %s\n", LayerName(header->layer),
                 static_cast<long>(header->bitrate / 1000), static_cast<int>(header->samplerate),
                 ModeName(header->mode));
  }
  pb->status = 4;
  if (pb->frameLimit >= 0 && pb->frameCounter > pb->frameLimit) return MAD_FLOW_STOP;
  return tag ? MAD_FLOW_IGNORE : MAD_FLOW_CONTINUE;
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
    stats->samples = pb->samplesOut;
    stats->tagFrame = pb->tagFound;
    stats->gapless = pb->tagFound && pb->xing.hasDelays;
    stats->encoderDelay = pb->xing.encoderDelay;
    stats->encoderPadding = pb->xing.encoderPadding;
  }
  const bool stopped = pb->sinkStopped;
  LoggedFree(pb->buffer);
  delete pb;
  return stopped ? kMp3Stopped : kMp3Decoded;
}

}  // namespace tsc
