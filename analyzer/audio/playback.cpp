#include "analyzer/audio/playback.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>

#include "analyzer/audio/playback_internal.h"
#include "analyzer/dsp/alloc_log.h"
#include "analyzer/dsp/analyzer_lock.h"
#include "analyzer/dsp/tone_generator.h"

namespace tsc {
namespace {

constexpr int32_t kSamplesPerColumn = 256;

// Stream and input of the process; the stream handle and the loaded input are
// touched only under AnalyzerLock().
std::atomic<bool> g_audioReady{false};
bool g_setUpDone = false;
PaStream* g_stream = nullptr;
LoadedInput g_loaded;

bool InputLoaded(const LoadedInput& in) { return in.summary != nullptr && in.summaryCount > 0; }

// The fields both start requests share.
void SetCommonStartFields(PlayState* st, const LoadedInput& in, int32_t column) {
  st->columnCount = in.summaryCount;
  st->summary = in.summary;
  st->source = in.source;
  st->sourceCount = in.source != nullptr && in.sourceCount > 0 ? in.sourceCount : 0;
  st->sourcePosition = 0;
  st->currentColumn = column;
  st->currentTime = in.summary[column].position;
  st->gain = 1.0f;
  st->markerTime.store(st->currentTime, std::memory_order_relaxed);
  st->markerColumn.store(column, std::memory_order_relaxed);
}

// Column trunc(firstRow + row * timeScale + 0.5) in single precision,
// limited to 0 ... count - 1.
int32_t SourceColumn(int32_t firstRow, int32_t row, float timeScale, int32_t count) {
  float c = static_cast<float>(firstRow) + static_cast<float>(row) * timeScale + 0.5f;
  if (!(c >= 0.0f)) return 0;  // also NaN
  if (c >= static_cast<float>(count - 1)) return count - 1;
  return static_cast<int32_t>(c);
}

// Starts the prepared stream. Caller holds the lock.
void StartStreamLocked(PlayState* st) {
  if (Pa_StartStream(g_stream) != paNoError) {
    g_audioReady.store(false);
    return;
  }
  st->playing.store(1);
}

// Stops the stream if it plays. Returns true when nothing plays afterwards
// (so the callback no longer reads the buffers). Caller holds the lock.
bool StopPlaybackLocked() {
  PlayState& st = GlobalPlayState();
  if (st.playing.load() == 0) return true;
  if (!g_audioReady.load()) return false;  // an earlier stop failed: the stream may run
  if (Pa_StopStream(g_stream) != paNoError) {
    g_audioReady.store(false);
    return false;
  }
  st.playing.store(0);
  return true;
}

// Loop mode of the callback: the stretched mono signal, rendered into the
// back half of the buffer and spread to both channels front to back (the
// write of frame f never passes the read of frame f), with the gain and
// clipping rule of the other modes.
int RenderLoopMode(PlayState* st, float* out, unsigned long frameCount) {
  LoopPlayer* loop = st->loop;
  if (loop == nullptr) {
    for (unsigned long f = 0; f < frameCount * kPlaybackChannels; ++f) out[f] = 0.0f;
    return paContinue;
  }
  float* mono = out + frameCount;
  RenderLoopPlayer(loop, mono, static_cast<int>(frameCount));
  float gain = st->gain;
  for (unsigned long f = 0; f < frameCount; ++f) {
    const float sample = mono[f];
    float s = sample * gain;
    if (s > 1.0f) {
      s = 1.0f;
      gain = 1.0f / sample;
    } else if (s < -1.0f) {
      s = -1.0f;
      gain = -1.0f / sample;
    }
    out[2 * f] = s;
    out[2 * f + 1] = s;
  }
  st->gain = gain;
  const int64_t pos = loop->position.load(std::memory_order_relaxed);
  st->markerTime.store(static_cast<double>(pos), std::memory_order_relaxed);
  st->markerColumn.store(static_cast<int32_t>(std::min<int64_t>(pos / kSamplesPerColumn, INT32_MAX)),
                         std::memory_order_relaxed);
  return paContinue;
}

}  // namespace

PlayState& GlobalPlayState() {
  static PlayState state;
  return state;
}

int PlaybackCallback(const void* /*input*/, void* output, unsigned long frameCount,
                     const PaStreamCallbackTimeInfo* /*timeInfo*/,
                     PaStreamCallbackFlags /*statusFlags*/, void* userData) {
  PlayState* st = static_cast<PlayState*>(userData);
  float* out = static_cast<float*>(output);

  const int32_t mode = st->mode;
  if (mode == kPlayLoop) return RenderLoopMode(st, out, frameCount);
  // Note mode needs the grain table; it is built at start-up, never here.
  const bool playable = mode == kPlaySource ||
                        (mode == kPlayNote && st->synth != nullptr && GrainTableBuilt(&st->synth->bank));
  if (!playable) {
    for (unsigned long f = 0; f < frameCount * kPlaybackChannels; ++f) out[f] = 0.0f;
    return paContinue;
  }

  const ColumnSummary* summary = st->summary;
  const int32_t columnCount = st->columnCount;
  const double endTime = st->endTime;
  const float* source = st->source;
  const int64_t sourceCount = st->sourceCount;
  int32_t column = st->currentColumn;
  double time = st->currentTime;
  int64_t sourcePos = st->sourcePosition;
  float gain = st->gain;

  for (unsigned long f = 0; f < frameCount; ++f) {
    float value = 0.0f;
    if (column < columnCount && time < endTime) {
      // Reached the start of the awaited column?
      if (summary[column].position <= time) {
        if (mode == kPlaySource) {
          // Re-synchronise the source with the analysis time line.
          sourcePos = summary[column].position;
        } else {
          // Re-set the tone (it may have moved) and return to the previous
          // column start, so the tone is re-set every column interval.
          float amplitudes[kToneVoices] = {};
          float cells[kToneVoices] = {};
          amplitudes[0] = kNoteAmplitude;
          cells[0] = static_cast<float>(ClampNoteCell(st->noteCell.load(std::memory_order_relaxed)));
          SetVoices(&st->synth->bank, amplitudes, cells);
          if (column > 0) --column;
          time = summary[column].position;
        }
        ++column;
      }

      float sample;
      if (mode == kPlaySource) {
        if (sourceCount == 0) {
          sample = 0.0f;
        } else {
          if (sourcePos >= sourceCount) sourcePos = sourceCount - 1;  // last sample repeats
          if (sourcePos < 0) sourcePos = 0;
          sample = source[sourcePos];
          ++sourcePos;
        }
      } else {
        sample = RenderVoiceSample(&st->synth->bank);
      }

      // Clipping lowers the gain for the rest of the playback.
      float s = sample * gain;
      if (s > 1.0f) {
        value = 1.0f;
        gain = 1.0f / sample;
      } else if (s < -1.0f) {
        value = -1.0f;
        gain = -1.0f / sample;
      } else {
        value = s;
      }
      time += 1.0;
    }
    out[2 * f] = value;
    out[2 * f + 1] = value;
  }

  st->currentColumn = column;
  st->currentTime = time;
  st->sourcePosition = sourcePos;
  st->gain = gain;
  st->markerTime.store(time, std::memory_order_relaxed);
  st->markerColumn.store(column, std::memory_order_relaxed);
  return paContinue;
}

void PlaybackFinished(void* userData) {
  static_cast<PlayState*>(userData)->finishedCount.fetch_add(1);
}

bool PrepareNotePlayback(PlayState* st, const LoadedInput& in, int32_t firstRow, int32_t pressRow) {
  if (!InputLoaded(in)) return false;
  const int32_t count = in.summaryCount;
  int64_t column = static_cast<int64_t>(firstRow) + pressRow;
  if (column > count - 2) column = count - 2;
  if (column < 0) column = 0;
  SetCommonStartFields(st, in, static_cast<int32_t>(column));
  st->endTime = static_cast<double>(count) * kSamplesPerColumn - 1;
  st->mode = kPlayNote;
  return true;
}

bool PrepareSourcePlayback(PlayState* st, const LoadedInput& in, int32_t firstRow, int32_t cursorRow,
                           float timeScale, const PlaybackSelection& selection) {
  if (!InputLoaded(in)) return false;
  const int32_t count = in.summaryCount;
  int32_t column = SourceColumn(firstRow, cursorRow, timeScale, count);
  double endTime = kNoEndTime;
  if (selection.releasePosition > selection.pressPosition) {
    endTime = selection.releasePosition;
    column = SourceColumn(firstRow, selection.pressRow, timeScale, count);
  }
  SetCommonStartFields(st, in, column);
  st->endTime = endTime;
  st->mode = kPlaySource;
  return true;
}

bool PrepareLoopPlayback(PlayState* st, const LoadedInput& in, int64_t start, int64_t end, bool repeat) {
  if (!InputLoaded(in) || st->loop == nullptr || in.source == nullptr || in.sourceCount <= 0) return false;
  if (!StartLoopPlayer(st->loop, in.source, in.sourceCount, start, end, repeat)) return false;
  st->columnCount = in.summaryCount;
  st->summary = in.summary;
  st->source = in.source;
  st->sourceCount = in.sourceCount;
  st->gain = 1.0f;
  st->mode = kPlayLoop;
  st->markerTime.store(static_cast<double>(st->loop->position.load()), std::memory_order_relaxed);
  return true;
}

bool SetUpAudioOutput() {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  if (g_setUpDone) return g_audioReady.load();
  g_setUpDone = true;

  if (Pa_Initialize() != paNoError) return false;
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return false;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (info == nullptr) return false;

  PaStreamParameters out{};
  out.device = device;
  out.channelCount = kPlaybackChannels;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = info->defaultLowOutputLatency;
  out.hostApiSpecificStreamInfo = nullptr;
  PaStream* stream = nullptr;
  if (Pa_OpenStream(&stream, nullptr, &out, kPlaybackSampleRate, kPlaybackFramesPerBuffer, paClipOff,
                    PlaybackCallback, &GlobalPlayState()) != paNoError) {
    return false;
  }
  if (Pa_SetStreamFinishedCallback(stream, PlaybackFinished) != paNoError) return false;
  g_stream = stream;
  // Without the synthesizer state (out of memory) note playback stays silent;
  // source playback still works.
  GlobalPlayState().synth = CreateSynthState();
  // Without the loop player (out of memory) loop playback does nothing.
  GlobalPlayState().loop = CreateLoopPlayer();
  g_audioReady.store(true);
  return true;
}

bool AudioReady() { return g_audioReady.load(); }

bool IsPlaying() { return GlobalPlayState().playing.load() != 0; }

void StartNotePlayback(int32_t firstRow, int32_t pressRow, int32_t noteCell) {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  PlayState& st = GlobalPlayState();
  st.noteCell.store(ClampNoteCell(noteCell));
  if (!g_audioReady.load() || st.playing.load() != 0) return;
  if (!PrepareNotePlayback(&st, g_loaded, firstRow, pressRow)) return;
  StartStreamLocked(&st);
}

void StartSourcePlayback(int32_t firstRow, int32_t cursorRow, float timeScale,
                         const PlaybackSelection& selection) {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  PlayState& st = GlobalPlayState();
  if (!g_audioReady.load() || st.playing.load() != 0) return;
  if (!PrepareSourcePlayback(&st, g_loaded, firstRow, cursorRow, timeScale, selection)) return;
  StartStreamLocked(&st);
}

namespace {
// Controls kept here as well, so they hold without a loop player and before
// set-up, and the window reads back what it set.
std::atomic<int32_t> g_speed{kLoopMaxSpeed};
std::atomic<int32_t> g_pitch{0};
std::atomic<int64_t> g_loopStart{0};
std::atomic<int64_t> g_loopEnd{0};
std::atomic<int32_t> g_repeat{0};
}  // namespace

void StartLoopPlayback(int64_t startSample, int64_t endSample, bool repeat) {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  PlayState& st = GlobalPlayState();
  if (!g_audioReady.load() || st.playing.load() != 0) return;
  if (endSample > startSample) {
    g_loopStart.store(startSample);
    g_loopEnd.store(endSample);
  }
  g_repeat.store(repeat ? 1 : 0);
  if (st.loop != nullptr) {
    SetLoopSpeed(st.loop, g_speed.load());
    SetLoopPitch(st.loop, g_pitch.load());
  }
  if (!PrepareLoopPlayback(&st, g_loaded, startSample, endSample, repeat)) return;
  StartStreamLocked(&st);
}

int32_t SetPlaybackSpeed(int32_t percent) {
  const int32_t v = SnapLoopSpeed(percent);
  g_speed.store(v);
  if (LoopPlayer* loop = GlobalPlayState().loop) SetLoopSpeed(loop, v);
  return v;
}

int32_t StepPlaybackSpeed(int32_t steps) {
  const int64_t want = static_cast<int64_t>(g_speed.load()) + static_cast<int64_t>(steps) * kLoopSpeedStep;
  return SetPlaybackSpeed(static_cast<int32_t>(std::clamp<int64_t>(want, kLoopMinSpeed, kLoopMaxSpeed)));
}

int32_t SetPlaybackPitch(int32_t semitones) {
  const int32_t v = std::clamp(semitones, -kLoopMaxPitch, kLoopMaxPitch);
  g_pitch.store(v);
  if (LoopPlayer* loop = GlobalPlayState().loop) SetLoopPitch(loop, v);
  return v;
}

int32_t PlaybackSpeed() { return g_speed.load(); }
int32_t PlaybackPitch() { return g_pitch.load(); }

void SetPlaybackLoopRegion(int64_t startSample, int64_t endSample) {
  if (endSample <= startSample) return;
  g_loopStart.store(startSample);
  g_loopEnd.store(endSample);
  if (LoopPlayer* loop = GlobalPlayState().loop) SetLoopRegion(loop, startSample, endSample);
}

void SetPlaybackLoopRepeat(bool repeat) {
  g_repeat.store(repeat ? 1 : 0);
  if (LoopPlayer* loop = GlobalPlayState().loop) SetLoopRepeat(loop, repeat);
}

bool PlaybackLoopRepeat() { return g_repeat.load() != 0; }

void PlaybackLoopRegion(int64_t* startSample, int64_t* endSample) {
  *startSample = g_loopStart.load();
  *endSample = g_loopEnd.load();
}

bool LoopPlaybackFinished() {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  const PlayState& st = GlobalPlayState();
  return st.mode == kPlayLoop && st.loop != nullptr && st.loop->finished.load() != 0;
}

void StopPlayback() {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  StopPlaybackLocked();
}

void SetPlaybackNoteCell(int32_t cell) {
  GlobalPlayState().noteCell.store(ClampNoteCell(cell), std::memory_order_relaxed);
}

double PlaybackTime() { return GlobalPlayState().markerTime.load(std::memory_order_relaxed); }

int32_t PlaybackColumn() { return GlobalPlayState().markerColumn.load(std::memory_order_relaxed); }

void InstallLoadedInput(LoadedInput in) {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  const bool stopped = StopPlaybackLocked();
  LoadedInput old = g_loaded;
  g_loaded = in;
  // After a failed stop the callback may still read the old buffers: keep them.
  if (!stopped) return;
  if (old.source != nullptr && old.source != in.source) LoggedFree(old.source);
  if (old.summary != nullptr && old.summary != in.summary) LoggedFree(old.summary);
}

const LoadedInput& LoadedInputLocked() { return g_loaded; }

}  // namespace tsc
