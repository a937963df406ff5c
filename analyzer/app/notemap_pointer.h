// Pointer interaction on the note map: the mouse handlers (left press,
// double click and release play a tone at the note under the pointer; right
// press and release play the source from the row under it; the wheel
// scrolls) and the readout texts of the status field.
//
// Coordinates are picture coordinates: x = 0 ... 1023 from the left edge,
// y = picture row (client y - 32); rows above the picture count as row 0.
//
// Thread contract: user-interface thread only. The handlers read slot
// positions and write pointer fields of the view through atomics, so they
// need no lock while the worker draws; the playback calls take
// AnalyzerLock() themselves.
#pragma once

#include <cstdint>
#include <string>

#include "analyzer/app/notemap_view.h"
#include "analyzer/audio/playback.h"

namespace tsc {

// The playback requests the handlers make; the defaults are the real ones,
// tests replace them to watch the calls.
struct PointerPlayback {
  void (*startNote)(int32_t firstRow, int32_t pressRow, int32_t noteCell) = StartNotePlayback;
  void (*startSource)(int32_t firstRow, int32_t cursorRow, float timeScale,
                      const PlaybackSelection& selection) = StartSourcePlayback;
  void (*stop)() = StopPlayback;
  void (*setNoteCell)(int32_t cell) = SetPlaybackNoteCell;
  void (*startLoop)(int64_t startSample, int64_t endSample, bool repeat) = StartLoopPlayback;
  void (*setLoopRegion)(int64_t startSample, int64_t endSample) = SetPlaybackLoopRegion;
  void (*setLoopRepeat)(bool repeat) = SetPlaybackLoopRepeat;
};

// What the handlers need to know about the rest of the program.
struct PointerContext {
  bool hasInput = false;    // the cache folder is not empty
  bool jobRunning = false;  // the worker's job request is set
};

// Note name, octave and deviation of pixel x (x < 0 counts as 0): "F#", 4, 0
// for x = 450.
struct NoteAt {
  char name[2];
  int32_t octave;
  int32_t deviation;  // -5 ... +4 tenths of a semitone
};
NoteAt NoteAtPixel(int32_t x);

// Readout texts, letter for letter.
// "%c%c%d%+d=%g Hz          @  %d smplz=%dm:%gs                         "
std::string NoteReadoutText(int32_t x, int32_t position);
// "%c%c%d%+d, %c%c%d%+d %+d           %+d->%+d" (left button held)
std::string TwoPointReadoutText(int32_t pressX, int32_t x, int32_t position, int32_t pressPosition);
// "%7.3f mm   @ lips -> glottis line" (x >= 750, the area band)
std::string AreaReadoutText(int32_t x);

// Sample position of the displayed row `row` (0 ... 639) after the last drawing.
int32_t RowPosition(const NoteMapView& view, int32_t row);
// Sample position of slot (first row + row) mod 2560 (press and release).
int32_t FirstRowSlotPosition(const NoteMapView& view, int32_t row);

// Handlers. Each returns true when it raised the redraw request
// (Requests().redraw); all but the wheel do nothing without an input.
bool OnLeftDown(NoteMapView* view, int32_t x, int32_t y, const PointerContext& ctx,
                const PointerPlayback& play = PointerPlayback());
bool OnLeftDoubleClick(NoteMapView* view, const PointerContext& ctx,
                       const PointerPlayback& play = PointerPlayback());
bool OnLeftUp(NoteMapView* view, int32_t x, int32_t y, const PointerContext& ctx,
              const PointerPlayback& play = PointerPlayback());
bool OnRightDown(NoteMapView* view, int32_t x, int32_t y, const PointerContext& ctx,
                 const PointerPlayback& play = PointerPlayback());
bool OnRightUp(NoteMapView* view, const PointerContext& ctx, const PointerPlayback& play = PointerPlayback());
// delta > 0 scrolls up by trunc(4 x Time Scale) steps, otherwise down.
bool OnWheel(NoteMapView* view, int32_t delta);
// ">" button: with a loop region, plays it (once, or looping when the
// view's loopRepeat is set) at the speed and pitch of the speed control;
// without one, plays the source from the cursor row as the right button does.
// "||" button: stops.
void OnPlayButton(NoteMapView* view, const PointerContext& ctx,
                  const PointerPlayback& play = PointerPlayback());
void OnStopButton(const PointerContext& ctx, const PointerPlayback& play = PointerPlayback());

// Loop region.
bool HasLoopRegion(const NoteMapView& view);
// The loop start (end = false) or end key: puts that end of the region at the
// cursor row's sample position. A start at or after the end (an end at or
// before the start) drops the other end, so the region waits for it. A
// complete region is passed on to a playing loop. Returns false without an
// input.
bool OnLoopMarkKey(NoteMapView* view, bool end, const PointerContext& ctx,
                   const PointerPlayback& play = PointerPlayback());
// The loop toggle: once or looping; passed on to a playing loop. Returns the
// new state.
bool OnLoopRepeatToggle(NoteMapView* view, const PointerPlayback& play = PointerPlayback());
// Drops the loop region (">" then plays from the cursor row again).
void ClearLoopRegion(NoteMapView* view);

// Mouse move: updates the cursor and, with the left button held, the
// selection end and the tone; writes the readout into *text. Returns false
// when the field keeps its last text (no input). The readout goes on while a
// job runs: the status has a line of its own.
bool OnMouseMove(NoteMapView* view, int32_t x, int32_t y, const PointerContext& ctx, std::string* text,
                 const PointerPlayback& play = PointerPlayback());

}  // namespace tsc
