#include "analyzer/jobs/cue_splitter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "analyzer/core/alloc_log.h"
#include "analyzer/core/file_write.h"
#include "analyzer/core/input_file.h"
#include "analyzer/core/status_text.h"
#include "analyzer/decode/flac_decoder.h"
#include "analyzer/decode/wav_reader.h"
#include "analyzer/dsp/resampler.h"
#include "analyzer/jobs/job_internal.h"
#include "analyzer/jobs/process_block.h"

namespace tsc {

namespace {

constexpr int kOutRate = 44100;  // Hz, the rate of resampled tracks
constexpr uint64_t kMaxWaveData = 0xFFFFFFFFull - 36;

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical 44-byte header of one track file.
bool WriteTrackHeader(std::FILE* f, int tag, int channels, uint32_t rate, int bits, int64_t frames) {
  const uint32_t align = static_cast<uint32_t>(bits / 8 * channels);
  unsigned char h[kWavHeaderBytes];
  FillWavHeader(h, tag, channels, rate, bits, static_cast<uint32_t>(frames) * align);
  return std::fwrite(h, 1, sizeof h, f) == sizeof h;
}

// Appends zero frames until `written` reaches `declared`.
bool PadTrack(std::FILE* f, int64_t written, int64_t declared, int frameBytes) {
  static const unsigned char zeros[4096] = {};
  int64_t bytes = (declared - written) * frameBytes;
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(bytes, sizeof zeros));
    if (std::fwrite(zeros, 1, n, f) != n) return false;
    bytes -= static_cast<int64_t>(n);
  }
  return true;
}

bool WriteFloatFrames(std::FILE* f, const float* frames, int channels, int64_t count) {
  const size_t n = static_cast<size_t>(count);
  return std::fwrite(frames, sizeof(float) * static_cast<size_t>(channels), n, f) == n;
}

double SampleValue(const unsigned char* p, int bits) {
  switch (bits) {
    case 16: return static_cast<int16_t>(p[0] | (p[1] << 8)) * (1.0 / 32768.0);
    case 24: {
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8;
      return v * (1.0 / 8388608.0);
    }
    default: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
  }
}

// Everything taken for one split, given back by Release().
struct SplitBuffers {
  unsigned char* raw = nullptr;
  float* out = nullptr;
  ResamplerState* rs[2] = {nullptr, nullptr};
  void Release() {
    LoggedFree(raw);
    LoggedFree(out);
    LoggedFree(rs[0]);
    LoggedFree(rs[1]);
  }
};

// Status text and the job's last error.
void Refuse(JobState& j, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Refuse(JobState& j, const char* fmt, ...) {
  char text[kStatusTextCapacity];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  NoteJobError(j, text);
}

}  // namespace

int SplitCueImage(JobState& j, const std::string& sheetPath) {
  const char* sheetName = sheetPath.c_str();
  const std::string folder = CueSheetFolder(sheetPath);
  // Files next to the sheet: the folder resolved once ('\' read as '/' when
  // that is what exists), so track names are never resolved on their own.
  const std::string outDir = folder.empty() ? JobFilePath(j, "./") : JobFilePath(j, folder);

  int64_t sheetSize;
  std::string why;
  std::FILE* sheet = OpenRegularStream(JobFilePath(j, sheetPath), &sheetSize, &why);
  if (sheet == nullptr) {
    Refuse(j, "error open %s: %s", sheetName, why.c_str());
    return -1;
  }
  CueSheet cue;
  ReadCueSheet(sheet, &cue);
  std::fclose(sheet);
  if (!cue.hasFile) {
    Refuse(j, "BAD CUE FORMAT: %s", sheetName);
    return -1;
  }
  if (cue.tooManyTracks) {
    Refuse(j, "BAD CUE FORMAT: more than %d tracks in %s", kCueMaxTracks, sheetName);
    return -1;
  }
  if (cue.tracks.empty()) {
    Refuse(j, "CUE unpack: no TRACK in %s, nothing written", sheetName);
    return -1;
  }
  for (const CueTrackEntry& t : cue.tracks) {
    if (!t.hasTitle || !t.hasIndex) {
      Refuse(j, "BAD CUE FORMAT:%s", sheetName);
      return -1;
    }
  }

  // The image: the sheet's own FILE when it is in the sheet's folder (a FLAC
  // decoded into "!.wav" first), else "!.wav" left by an earlier list line.
  std::string imagePath = JobFilePath(j, "!.wav");
  {
    const size_t sep = cue.fileName.find_last_of("/\\");
    const std::string base = sep == std::string::npos ? cue.fileName : cue.fileName.substr(sep + 1);
    const std::string own = outDir + base;
    if (!base.empty() && IsRegularFile(own)) {
      if (EndsWithNoCase(base, "flac")) {
        ConvertFlacInput(own.c_str(), imagePath.c_str());
      } else if (EndsWithNoCase(base, ".wav")) {
        imagePath = own;
      }
    }
  }
  int64_t imageSize;
  std::FILE* img = OpenRegularStream(imagePath, &imageSize, &why);
  SetStatusText("lstread wav fopen(%s) = %lX\n", sheetName, j.listHandle);
  if (img == nullptr) {
    if (why.compare(0, 18, "not a regular file") == 0)
      Refuse(j, "Refused %s: %s", imagePath.c_str(), why.c_str());
    else
      Refuse(j, "ERROR: could not open converted wav\n");
    return -1;
  }
  WavFormat fmt;
  if (ParseWavHeader(img, imagePath.c_str(), &fmt) != kReadOk) {
    j.lastError = GetStatusText();
    std::fclose(img);
    return -1;
  }
  const uint32_t rate = fmt.sampleRate;
  const int channels = fmt.channels;
  const int bits = fmt.bits;
  if (rate < kMinInputRate || rate > kMaxInputRate) {
    Refuse(j, "CUE unpack: image rate %u Hz is outside 2000 ... 768000 Hz, nothing written: %s",
           static_cast<unsigned>(rate), sheetName);
    std::fclose(img);
    return -1;
  }
  if (channels < 1 || bits < 8 || bits % 8 != 0) {
    Refuse(j, "CUE unpack: unsupported image format (%d channels, %d bits): %s", channels, bits, sheetName);
    std::fclose(img);
    return -1;
  }
  const bool resampling = rate != kOutRate;
  if (resampling && (channels > 2 || !((fmt.formatTag == 1 && (bits == 16 || bits == 24)) ||
                                       (fmt.formatTag == 3 && bits == 32)))) {
    Refuse(j, "CUE unpack: cannot resample a %d-channel %d-bit image to 44100 Hz, nothing written: %s",
           channels, bits, sheetName);
    std::fclose(img);
    return -1;
  }

  const int inFrameBytes = channels * bits / 8;
  const int outTag = resampling ? 3 : fmt.formatTag;
  const uint32_t outRate = resampling ? kOutRate : rate;
  const int outBits = resampling ? 32 : bits;
  const int outFrameBytes = channels * outBits / 8;
  const int64_t frames = fmt.frames;
  const int64_t block = static_cast<int64_t>(rate / 75) & ~int64_t{3};  // 588 at 44100 Hz
  const int64_t outCapacity = block * kOutRate / rate + 2 * kResamplerMaxOutputs;  // frames

  SplitBuffers buf;
  buf.raw = static_cast<unsigned char*>(LoggedAlloc(static_cast<size_t>(block * inFrameBytes)));
  bool ok = buf.raw != nullptr;
  if (ok && resampling) {
    buf.out = static_cast<float*>(LoggedAlloc(static_cast<size_t>(outCapacity * channels) * sizeof(float)));
    ok = buf.out != nullptr;
    for (int c = 0; ok && c < channels; ++c) {
      buf.rs[c] = static_cast<ResamplerState*>(LoggedAlloc(sizeof(ResamplerState)));
      ok = buf.rs[c] != nullptr;
      if (ok) {
        std::memset(static_cast<void*>(buf.rs[c]), 0, sizeof(ResamplerState));
        ok = DesignResampler(buf.rs[c], static_cast<int>(rate), kOutRate) == 0;
      }
    }
  }
  if (!ok) {
    Refuse(j, "CUE unpack: out of memory, nothing written: %s", sheetName);
    buf.Release();
    std::fclose(img);
    return -1;
  }

  // Track table: start frames clamped to [previous start, image frames].
  const int tracks = static_cast<int>(cue.tracks.size());
  std::vector<int64_t> start(static_cast<size_t>(tracks));
  std::vector<std::string> outName(static_cast<size_t>(tracks));
  int64_t previous = 0;
  for (int i = 0; i < tracks; ++i) {
    int64_t s = CueIndexFrames(cue.tracks[i].indexLine.c_str(), rate);
    s = std::clamp(s, previous, frames);
    start[i] = previous = s;
    outName[i] = CueTrackFileName(i + 1, cue.tracks[i].titleLine);
  }
  // Track starts on the written time axis: the image's frames, or when
  // resampling the first 44.1 kHz frame at or after each start's exact time
  // (the resampler's output j stands for image time j x M / L).
  const int64_t upL = resampling ? buf.rs[0]->L : 1, downM = resampling ? buf.rs[0]->M : 1;
  auto onOutputAxis = [&](int64_t imageFrames) { return (imageFrames * upL + downM - 1) / downM; };
  std::vector<int64_t> outStart(static_cast<size_t>(tracks) + 1);
  for (int i = 0; i < tracks; ++i) outStart[i] = onOutputAxis(start[i]);
  outStart[tracks] = onOutputAxis(frames);

  const int64_t maxDeclared = static_cast<int64_t>(kMaxWaveData / static_cast<uint64_t>(outFrameBytes)) & ~int64_t{3};
  std::FILE* out = nullptr;
  std::string outPath, outShown;  // the open track's file, and its name as the status shows it
  int64_t written = 0, declared = 0;
  int tracksWritten = 0, tracksFailed = 0, tracksDue = 0;
  for (int i = 0; i < tracks; ++i)
    if (outStart[i] < outStart[tracks]) ++tracksDue;
  int64_t p = 0;
  int t = 0;
  bool stopped = false;
  bool writeFailed = false;  // the open track's data could not all be written
  int writeErrno = 0;
  std::string failedTrack, failedReason;
  auto noteFailure = [&] {
    if (!writeFailed) writeErrno = errno != 0 ? errno : EIO;
    writeFailed = true;
  };
  // Closes the open track, padded up to its declared count. A track is kept
  // only when all of its data reached the file; one cut short (full disk) is
  // removed rather than left with a header that claims more.
  auto closeTrack = [&]() {
    if (out == nullptr) return;
    if (!writeFailed && written < declared && !PadTrack(out, written, declared, outFrameBytes)) noteFailure();
    if (std::fclose(out) != 0 && !writeFailed) noteFailure();
    out = nullptr;
    if (writeFailed) {
      std::remove(outPath.c_str());
      ++tracksFailed;
      if (failedTrack.empty()) {
        failedTrack = outShown;
        failedReason = std::strerror(writeErrno);
      }
    } else {
      ++tracksWritten;
    }
    writeFailed = false;
  };
  if (fseeko(img, static_cast<off_t>(fmt.dataOffset), SEEK_SET) != 0) p = frames;
  // Closes the open track and opens track t, which spans outStart[t] ...
  // outStart[t + 1] on the written axis.
  auto openTrack = [&]() {
    closeTrack();
    std::string path = folder + outName[t];
    outPath = outDir + outName[t];
    out = std::fopen(outPath.c_str(), "wb");
    if (out == nullptr) {
      char alt[64];
      std::snprintf(alt, sizeof alt, "%2.2d (bad track name).wav", t + 1);
      path = folder + alt;
      outPath = outDir + alt;
      out = std::fopen(outPath.c_str(), "wb");
      if (out == nullptr) {
        ++tracksFailed;
        if (failedTrack.empty()) {
          failedTrack = path;
          failedReason = std::strerror(errno);
        }
      }
    }
    outShown = path;
    SetStatusText("xtracting trk   %s", path.c_str());
    declared = std::min((outStart[t + 1] - outStart[t]) & ~int64_t{3}, maxDeclared);
    written = 0;
    if (out != nullptr && !WriteTrackHeader(out, outTag, channels, outRate, outBits, declared)) noteFailure();
    ++t;
  };
  // Resampled frames: o counts the outputs, w the frames collected in buf.out
  // for the open track; outputs at or past outLimit lie beyond the image.
  int64_t o = 0, w = 0, outLimit = outStart[tracks];
  auto flushCollected = [&]() {
    if (out != nullptr && w > 0 && !writeFailed) {
      if (!WriteFloatFrames(out, buf.out, channels, w)) noteFailure();
      written += w;
    }
    w = 0;
  };
  auto pushFrame = [&](float left, float right) {
    const int n0 = ResampleSample(buf.rs[0], left);
    const int n1 = channels == 2 ? ResampleSample(buf.rs[1], right) : 0;
    for (int j = 0; j < n0; ++j, ++o) {
      if (o >= outLimit) continue;
      if (t < tracks && o >= outStart[t]) {
        flushCollected();
        while (t < tracks && o >= outStart[t]) openTrack();
      }
      if (out == nullptr) continue;
      if (w == outCapacity) flushCollected();
      buf.out[w * channels] = buf.rs[0]->output[j];
      if (channels == 2) buf.out[w * 2 + 1] = j < n1 ? buf.rs[1]->output[j] : 0.0f;
      ++w;
    }
  };
  for (;;) {
    // Open every track that starts here (a track starting at the image's end
    // is empty and not written); resampled tracks open as their first frame
    // comes out.
    while (!resampling && t < tracks && p >= start[t] && p < frames) openTrack();
    if (p >= frames) break;
    if (JobStopRequested()) {
      stopped = true;
      break;
    }
    // The next block, cut at the next track's start so every track begins
    // exactly at its start frame.
    int64_t end = std::min(p + block, frames);
    if (t < tracks && start[t] > p) end = std::min(end, start[t]);
    const size_t want = static_cast<size_t>(end - p);
    const size_t got = std::fread(buf.raw, static_cast<size_t>(inFrameBytes), want, img);
    p += static_cast<int64_t>(got);
    if (!resampling) {
      if (out != nullptr && got > 0 && !writeFailed) {
        if (std::fwrite(buf.raw, static_cast<size_t>(inFrameBytes), got, out) != got) noteFailure();
        written += static_cast<int64_t>(got);
      }
    } else {
      const int bytesPerSample = bits / 8;
      for (size_t i = 0; i < got; ++i) {
        const unsigned char* frame = buf.raw + i * static_cast<size_t>(inFrameBytes);
        pushFrame(static_cast<float>(SampleValue(frame, bits)),
                  channels == 2 ? static_cast<float>(SampleValue(frame + bytesPerSample, bits)) : 0.0f);
      }
    }
    if (got < want) break;  // the file ends before its header says
  }
  if (resampling && !stopped) {
    // The filter holds back the outputs of the last taps / 2 frames: zeros
    // after the end bring them out, up to the image's (or the data's) end.
    outLimit = std::min(outLimit, onOutputAxis(p));
    for (int i = 0; i < ResamplerTailInputs(buf.rs[0]); ++i) pushFrame(0.0f, 0.0f);
  }
  flushCollected();
  // Every track, the last one too, holds at least the frames its header
  // declares.
  closeTrack();
  std::fclose(img);
  buf.Release();

  j.cueTracksWritten += tracksWritten;
  j.cueTracksFailed += tracksFailed;
  if (tracksFailed > 0) {
    Refuse(j, "CUE unpack: cannot write %s: %s; %d of %d tracks written: %s", failedTrack.c_str(),
           failedReason.c_str(), tracksWritten, tracksDue, sheetName);
  } else if (stopped) {
    SetStatusText("CUE unpack stopped after %d tracks: %s", tracksWritten, sheetName);
  } else if (tracksWritten > 0 && tracksWritten < tracksDue) {
    j.cueTracksFailed += tracksDue - tracksWritten;
    Refuse(j, "CUE unpack: the image ends early, %d of %d tracks written: %s", tracksWritten, tracksDue,
           sheetName);
  } else if (tracksWritten > 0) {
    SetStatusText("CUE unpack COMPLETED !");
  } else {
    Refuse(j, "CUE unpack: the image ends before the first track, nothing written: %s", sheetName);
  }
  return tracksWritten > 0 ? tracksWritten : -1;
}

}  // namespace tsc
