// Inside of playback: the play state, the stream callback and the start-field
// preparation, exposed so that tests and benchmarks can drive the callback on
// plain buffers without a device.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>

#include "analyzer/audio/loop_player.h"
#include "analyzer/audio/playback.h"
#include "analyzer/core/column_layout.h"
#include "analyzer/dsp/tone_generator.h"
#include "analyzer/store/column_summary.h"

namespace tsc {

constexpr double kPlaybackSampleRate = 44100.0;
constexpr unsigned long kPlaybackFramesPerBuffer = 1024;
constexpr int kPlaybackChannels = 2;
constexpr float kNoteAmplitude = 0.99f;
constexpr double kNoEndTime = 1e20;

enum PlayMode : int32_t { kPlayNone = 0, kPlaySource = 1, kPlayNote = 2, kPlayLoop = 3 };

// The callback's user data. The start fields are written by a start request
// (under AnalyzerLock) only while the stream is stopped, and read by the
// callback only while it runs; Pa_StartStream / Pa_StopStream order the two.
// Fields the view or the pointer touch while the stream runs are atomics.
struct PlayState {
  std::atomic<int32_t> playing{0};     // 1 from a successful start to the stop that ends it
  int32_t columnCount = 0;             // columns the summary really holds
  int32_t currentColumn = 0;           // next column whose start the callback waits for
  int64_t sourceCount = 0;             // samples in source
  int32_t mode = kPlayNone;
  int64_t sourcePosition = 0;          // next source sample (source mode)
  std::atomic<int32_t> noteCell{0};    // 0 ... 1023, rewritten by pointer moves
  float gain = 1.0f;                   // 1 at every start, only lowered after clipping
  double currentTime = 0.0;            // samples at 44100 Hz, scale of the column positions
  double endTime = 0.0;                // silent once currentTime reaches it
  const ColumnSummary* summary = nullptr;
  SynthState* synth = nullptr;
  const float* source = nullptr;
  LoopPlayer* loop = nullptr;  // created at set-up; renders the loop mode

  // Play marker published at the end of every buffer for the view.
  std::atomic<double> markerTime{0.0};
  std::atomic<int32_t> markerColumn{0};
  // Counts the stream's finished callbacks (confirmation only).
  std::atomic<int32_t> finishedCount{0};
};

// The process-wide play state handed to the stream.
PlayState& GlobalPlayState();

// The stream callback: fills frameCount interleaved stereo float frames.
// Audio thread; no allocation, lock or file access. Always paContinue.
int PlaybackCallback(const void* input, void* output, unsigned long frameCount,
                     const PaStreamCallbackTimeInfo* timeInfo,
                     PaStreamCallbackFlags statusFlags, void* userData);

// The stream's finished callback: only counts (StopPlayback clears playing).
void PlaybackFinished(void* userData);

// Start-field preparation of the two start requests (no stream calls, no
// checks of audio-ready or playing). Return false when no input is loaded.
// Note: column min(firstRow + pressRow, count - 2) (>= 0), end time
// count * 256 - 1. Source: column trunc(firstRow + cursorRow * timeScale + 0.5)
// in single precision, at most count - 1; with a selection the press row
// gives the column and the release position the end time.
bool PrepareNotePlayback(PlayState* st, const LoadedInput& in, int32_t firstRow,
                         int32_t pressRow);
bool PrepareSourcePlayback(PlayState* st, const LoadedInput& in, int32_t firstRow,
                           int32_t cursorRow, float timeScale,
                           const PlaybackSelection& selection);
// Loop mode: source samples [start, end) through st->loop. False without an
// input, a loop player or a non-empty region.
bool PrepareLoopPlayback(PlayState* st, const LoadedInput& in, int64_t start, int64_t end, bool repeat);

// Clamps a pointer x to a playable note cell.
inline int32_t ClampNoteCell(int32_t cell) {
  return cell < 0 ? 0 : (cell > (kColumnFloats - 1) ? (kColumnFloats - 1) : cell);
}

}  // namespace tsc
