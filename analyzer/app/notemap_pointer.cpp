/*
 * Turns pointer events on the note map into view state and playback calls. Handlers store press,
 * release and cursor data in the view's atomics, map rows to sample positions through the view's
 * ring of row slots, and raise the global redraw word. The readouts map x to a note at 10 pixels
 * per semitone from 27.5 Hz, and positions to time at 44100 samples a second. Playback goes
 * through the PointerPlayback function pointers. Loop ends are sample positions, with -1 meaning
 * unset.
 */
#include "analyzer/app/notemap_pointer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analyzer/core/column_layout.h"
#include "analyzer/jobs/job.h"

namespace tsc {

namespace {

// Two characters per pitch class counted from A.
constexpr char kNoteNames[] = "A A#B C C#D D#E F F#G G#A A#";

// Rows above the picture clamp to row 0.
inline int32_t PictureRow(int32_t y) { return std::max(y, 0); }

void RaiseRedraw() { Requests().redraw.store(1); }

// Each field is loaded separately into a plain value for the playback call.
PlaybackSelection Selection(const NoteMapView& v) {
  PlaybackSelection s;
  s.pressRow = v.pressRow.load();
  s.pressPosition = v.pressPosition.load();
  s.releasePosition = v.releasePosition.load();
  return s;
}

}  // namespace

NoteAt NoteAtPixel(int32_t x) {
  const int32_t xc = std::max(x, 0);
  // Rounds to the nearest semitone. For x = 457: n = 46, k = 10 gives "G ", the octave is 55 / 12
  // = 4, and the deviation is 457 − 460 = −3.
  const int32_t n = (xc + 5) / 10;
  const int32_t k = n % 12;
  NoteAt r;
  r.name[0] = kNoteNames[2 * k];
  r.name[1] = kNoteNames[2 * k + 1];
  // Adding 9 makes the octave number step up at C: n = 3, a C, gives octave 1.
  r.octave = (n + 9) / 12;
  r.deviation = xc - 10 * n;
  return r;
}

std::string NoteReadoutText(int32_t x, int32_t position) {
  const int32_t xc = std::max(x, 0);
  const NoteAt n = NoteAtPixel(xc);
  // 120 pixels per octave, so x = 480 gives 27.5 × 2^4 = 440 Hz.
  const float hz = static_cast<float>(std::exp(std::log(2.0) * xc / 120.0) * 27.5);
  const float t = static_cast<float>(position) / 44100.0f;
  // For example, position 2756250 is 62.5 s, shown as 1m:2.5s.
  const int32_t minutes = static_cast<int32_t>(t / 60.0f);
  const float seconds = t - 60.0f * static_cast<float>(minutes);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%c%c%d%+d=%g Hz          @  %d smplz=%dm:%gs                         ",
                n.name[0], n.name[1], n.octave, n.deviation, static_cast<double>(hz), position, minutes,
                static_cast<double>(seconds));
  return buf;
}

std::string TwoPointReadoutText(int32_t pressX, int32_t x, int32_t position, int32_t pressPosition) {
  const int32_t xc = std::max(x, 0);
  const NoteAt p = NoteAtPixel(pressX);
  const NoteAt n = NoteAtPixel(xc);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%c%c%d%+d, %c%c%d%+d %+d           %+d->%+d", p.name[0], p.name[1],
                p.octave, p.deviation, n.name[0], n.name[1], n.octave, n.deviation, xc - pressX, position,
                static_cast<int32_t>(static_cast<int64_t>(position) - pressPosition));
  return buf;
}

std::string AreaReadoutText(int32_t x) {
  // Distance from the lips: four pixels per sample at 44100 Hz, sound at 340 m/s.
  const float perSample = 340.0f / (2.0f * 44100.0f);
  // Each pixel is 340 / 88200 / 4 m, about 0.964 mm, so x = kAreaCell + 4 reads about 3.855 mm.
  // Pixels left of kAreaCell give negative values.
  const float mm = static_cast<float>(x - kAreaCell) * perSample / 4.0f * 1000.0f;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%7.3f mm   @ lips -> glottis line", static_cast<double>(mm));
  return buf;
}

int32_t RowPosition(const NoteMapView& v, int32_t row) {
  // RowPosition counts from topSlot, while FirstRowSlotPosition counts from firstRow; both wrap
  // modulo slotCount.
  const int64_t slot = (static_cast<int64_t>(std::max(row, 0)) + v.topSlot.load()) % v.slotCount;
  return v.rows[slot].position.load(std::memory_order_relaxed);
}

int32_t FirstRowSlotPosition(const NoteMapView& v, int32_t row) {
  const int64_t slot = (static_cast<int64_t>(v.firstRow.load()) + std::max(row, 0)) % v.slotCount;
  return v.rows[slot].position.load(std::memory_order_relaxed);
}

bool OnLeftDown(NoteMapView* v, int32_t x, int32_t y, const PointerContext& ctx,
                const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  const int32_t row = PictureRow(y);
  v->pressX.store(x);
  v->pressRow.store(row);
  // The press position uses the firstRow base, the same one OnLeftUp uses, so the two are compared
  // on equal terms there.
  v->pressPosition.store(FirstRowSlotPosition(*v, row));
  v->leftHeld.store(1);
  play.startNote(v->firstRow.load(), row, x);
  RaiseRedraw();
  return true;
}

bool OnLeftDoubleClick(NoteMapView* v, const PointerContext& ctx, const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  RaiseRedraw();
  play.startNote(v->firstRow.load(), v->pressRow.load(), v->pressX.load());
  RaiseRedraw();
  return true;
}

bool OnLeftUp(NoteMapView* v, int32_t /*x*/, int32_t y, const PointerContext& ctx,
              const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  const int32_t row = PictureRow(y);
  v->releaseRow.store(row);
  v->releasePosition.store(FirstRowSlotPosition(*v, row));
  v->leftHeld.store(0);
  play.stop();
  // A drag downwards selects: its rows become the loop region.
  const int32_t press = v->pressPosition.load();
  const int32_t release = v->releasePosition.load();
  // For example, a press at 1000 and a release at 5000 set the loop to 1000 ... 5000. A drag
  // upwards, or a press position of −1, leaves the region as it was.
  if (release > press && press >= 0) {
    v->loopStart.store(press);
    v->loopEnd.store(release);
    play.setLoopRegion(press, release);
  }
  RaiseRedraw();
  return true;
}

bool OnRightDown(NoteMapView* v, int32_t /*x*/, int32_t y, const PointerContext& ctx,
                 const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  // Hold-to-play: the source from this row (or the selection) at its own
  // speed, whatever the loop region.
  v->cursorRow.store(PictureRow(y));
  play.startSource(v->firstRow.load(), v->cursorRow.load(), ClampTimeScale(v->settings.timeScale.load()),
                   Selection(*v));
  RaiseRedraw();
  return true;
}

bool OnRightUp(NoteMapView* /*v*/, const PointerContext& ctx, const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  RaiseRedraw();
  play.stop();
  return true;
}

bool OnWheel(NoteMapView* v, int32_t delta) {
  const float timeScale = ClampTimeScale(v->settings.timeScale.load());
  // The step count truncates: Time Scale 1 gives 4 steps and 0.3 gives 1. A delta of 0 scrolls
  // down.
  const int32_t steps = static_cast<int32_t>(4.0f * timeScale);
  if (delta > 0)
    v->rowsUpRequest.store(steps);
  else
    v->rowsDownRequest.store(steps);
  RaiseRedraw();
  return true;
}

void OnPlayButton(NoteMapView* v, const PointerContext& ctx, const PointerPlayback& play) {
  if (!ctx.hasInput) return;
  if (HasLoopRegion(*v)) {
    play.startLoop(v->loopStart.load(), v->loopEnd.load(), v->loopRepeat.load() != 0);
    return;
  }
  play.startSource(v->firstRow.load(), v->cursorRow.load(), ClampTimeScale(v->settings.timeScale.load()),
                   Selection(*v));
}

void OnStopButton(const PointerContext& ctx, const PointerPlayback& play) {
  if (!ctx.hasInput) return;
  play.stop();
}

bool HasLoopRegion(const NoteMapView& v) {
  const int32_t start = v.loopStart.load();
  return start >= 0 && v.loopEnd.load() > start;
}

bool OnLoopMarkKey(NoteMapView* v, bool end, const PointerContext& ctx, const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  const int32_t pos = std::max(RowPosition(*v, v->cursorRow.load()), 0);
  if (end) {
    // For example, with the start at 1000, pressing the end key at position 500 drops the start
    // and sets the end to 500. The region then waits for a new start.
    if (v->loopStart.load() >= pos) v->loopStart.store(-1);
    v->loopEnd.store(pos);
  } else {
    if (v->loopEnd.load() <= pos) v->loopEnd.store(-1);
    v->loopStart.store(pos);
  }
  // Only a complete region is passed on to playback.
  if (HasLoopRegion(*v)) play.setLoopRegion(v->loopStart.load(), v->loopEnd.load());
  RaiseRedraw();
  return true;
}

bool OnLoopRepeatToggle(NoteMapView* v, const PointerPlayback& play) {
  // Flips the stored flag and returns its new value.
  const bool repeat = v->loopRepeat.load() == 0;
  v->loopRepeat.store(repeat ? 1 : 0);
  play.setLoopRepeat(repeat);
  return repeat;
}

void ClearLoopRegion(NoteMapView* v) {
  v->loopStart.store(-1);
  v->loopEnd.store(-1);
  RaiseRedraw();
}

bool OnMouseMove(NoteMapView* v, int32_t x, int32_t y, const PointerContext& ctx, std::string* text,
                 const PointerPlayback& play) {
  if (!ctx.hasInput) return false;
  v->cursorX.store(x);
  const int32_t xc = std::max(x, 0);
  const int32_t row = PictureRow(y);
  v->cursorRow.store(row);
  const int32_t pos = RowPosition(*v, row);
  // While the left button is held, the release position follows the pointer, and the tone follows
  // its x.
  if (v->leftHeld.load()) {
    RaiseRedraw();
    v->releasePosition.store(pos);
    play.setNoteCell(x);
    *text = TwoPointReadoutText(v->pressX.load(), xc, pos, v->pressPosition.load());
  } else {
    *text = NoteReadoutText(xc, pos);
  }
  // Anywhere in the area band, the area readout replaces either text; it uses the unclamped x.
  if (x >= kAreaCell) *text = AreaReadoutText(x);
  return true;
}

}  // namespace tsc
