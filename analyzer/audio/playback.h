// Playback of the loaded input: the source signal from a note-map row, or a
// synthesized tone at a note cell, through one output stream on the default
// output device (2 x float32, 44100 Hz, 1024 frames per buffer).
//
// Usage (user-interface thread):
//   SetUpAudioOutput();               // once at start; failure leaves AudioReady() false
//   InstallLoadedInput(in);           // whenever an analysed input is opened (any thread)
//   StartSourcePlayback(...) / StartNotePlayback(...) on a button press,
//   SetPlaybackNoteCell(x) on pointer moves while the left button is held,
//   StopPlayback() on release.
//
// Looped, slowed playback (StartLoopPlayback, then the speed, pitch, region
// and repeat setters while it plays) goes through a time stretcher that keeps
// the pitch; the setters change what plays without restarting the stream.
//
// Threads: every function here may be called from the user-interface thread
// or the worker thread; start, stop and the input swap take AnalyzerLock(), so
// a start can never run while the worker swaps the buffers. None of them is
// called on the audio thread. SetPlaybackNoteCell, AudioReady, IsPlaying and
// the play-marker readers are lock-free (atomics).
#pragma once

#include <cstdint>

#include "analyzer/store/column_summary.h"

namespace tsc {

// Opens the output stream once: Pa_Initialize, the default output device,
// Pa_OpenStream, the finished callback, then the synthesizer state. Any
// failure leaves audio-ready clear (no message); later calls only return the
// current state. Returns AudioReady().
bool SetUpAudioOutput();

// True once the stream is set up and no PortAudio call has failed since.
bool AudioReady();

// True from a successful start request until the stop request that ends it.
bool IsPlaying();

// The part of the pointer state that source playback needs: the last left
// press and release. releasePosition > pressPosition means a selection.
struct PlaybackSelection {
  int32_t pressRow = 0;         // picture row of the last left press (>= 0)
  int32_t pressPosition = 0;    // sample position of the press row
  int32_t releasePosition = 0;  // sample position of the release (or current) row
};

// Left button: plays the tone of note cell noteCell (clamped 0 ... 1023) from
// column min(firstRow + pressRow, column count - 2) until StopPlayback. The
// note cell is stored even when nothing starts. Ignored unless an input is
// loaded, audio is ready and nothing plays.
void StartNotePlayback(int32_t firstRow, int32_t pressRow, int32_t noteCell);

// Right button or ">": plays the source from column
// trunc(firstRow + cursorRow * timeScale + 0.5) (at most column count - 1);
// with a selection, from the press row's column up to the release position.
// Ignored unless an input is loaded, audio is ready and nothing plays.
void StartSourcePlayback(int32_t firstRow, int32_t cursorRow, float timeScale,
                         const PlaybackSelection& selection);

// ">" with a selection: plays source samples [startSample, endSample) (the
// scale of the column positions) at the current speed and pitch, once or
// looping, until StopPlayback. Ignored unless an input is loaded, audio is
// ready, nothing plays and the region is not empty after clamping.
void StartLoopPlayback(int64_t startSample, int64_t endSample, bool repeat);

// Loop playback controls; any thread, also while playing (they take effect
// within one audio buffer). Each returns the value now in force.
int32_t SetPlaybackSpeed(int32_t percent);    // 25 ... 100, snapped to 5 % steps
int32_t StepPlaybackSpeed(int32_t steps);     // +-5 % per step
int32_t SetPlaybackPitch(int32_t semitones);  // -12 ... 12
int32_t PlaybackSpeed();
int32_t PlaybackPitch();
void SetPlaybackLoopRegion(int64_t startSample, int64_t endSample);  // ignored unless end > start
void SetPlaybackLoopRepeat(bool repeat);
bool PlaybackLoopRepeat();
// The loop region of the last StartLoopPlayback or SetPlaybackLoopRegion.
void PlaybackLoopRegion(int64_t* startSample, int64_t* endSample);
// True when a single pass of a loop playback has played out (the stream
// then plays silence until StopPlayback).
bool LoopPlaybackFinished();

// Stops the stream if audio is ready and something plays; clears the playing
// flag once the stream has stopped. A failing stop clears audio-ready.
void StopPlayback();

// Pointer move with the left button held: the tone follows at the next column
// step. Clamped to 0 ... 1023.
void SetPlaybackNoteCell(int32_t cell);

// Play marker for the view: the playback time in samples (same scale as the
// column positions) and the column the callback waits for next. Updated once
// per audio buffer.
double PlaybackTime();
int32_t PlaybackColumn();

// Takes AnalyzerLock(), stops playback, installs the new source buffer and
// column summary (ownership passes to playback) and frees the previous ones
// with LoggedFree, except when the stop failed (the callback may still read
// them; they are then kept). Works with audio-ready clear. Passing an empty
// LoadedInput unloads the input.
void InstallLoadedInput(LoadedInput in);

// The loaded input, for the view and the readouts. The caller must hold
// AnalyzerLock() for as long as it uses the record or its buffers.
const LoadedInput& LoadedInputLocked();

}  // namespace tsc
