// The note map picture: 640 rows of note strengths (x = 0 ... 719, ten pixels
// per semitone from A0), the level meter (730 ... 749), the vocal-tract area
// band (750 ... 1005) and a 16-row piano legend, drawn into a 1024 x 656
// image of 0x00RRGGBB pixels through a ring of 2560 rendered rows.
//
// Usage:
//   NoteMapView view;                                 // owned by the dialog
//   view.rowsDownRequest = 8; ...                     // buttons, wheel (any thread)
//   RenderNoteMap(&view, in);                         // worker, under AnalyzerLock()
//   QImage(reinterpret_cast<uchar*>(view.image.data()), 1024, 656, QImage::Format_RGB32)
//
// Thread contract: RenderNoteMap, GoToPosition and the image belong to the
// drawing side and run under AnalyzerLock(). Settings, requests, pointer
// fields and the slot positions are atomics: the user-interface thread writes
// and reads them without the lock (readouts, buttons). Nothing here runs on
// the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/dsp/alias_delete.h"
#include "analyzer/store/tiles.h"

namespace tsc {

constexpr int kMapWidth = 1024;                     // pixels per picture row
constexpr int kMapRows = 640;                       // displayed rows at the default size
constexpr int kLegendRows = 16;                     // keyboard legend below the rows
constexpr int kMapHeight = kMapRows + kLegendRows;  // 656
constexpr int kRowCacheSlots = 2560;                // ring at the default size
constexpr int kMinMapRows = 480;                    // rows of the smallest window
constexpr int kMaxMapRows = 4096;
constexpr int kScrollStep = 8;   // rows per unit of a rows-up/down request
constexpr int kPictureTop = 32;  // client y of picture row 0

constexpr float kTimeScaleMin = 1.0f / 640.0f;
constexpr float kTimeScaleMax = 640.0f;

// Time Scale as stored: finite and within 1/640 ... 640 (NaN gives 1).
float ClampTimeScale(float timeScale);

// Key kind per pixel x: 0 = black key, 1 = white key, 2 = C (x >= 720: 0).
void BuildKeyKind(int32_t keyKind[kMapWidth]);

// Colour schemes [scheme][group][base, low, high][R, G, B]; group 0 = white
// keys, 1 = black keys, 2 = C. Scheme names in list order.
extern const int32_t kColourSchemes[3][3][3][3];
extern const char* const kColourSchemeNames[3];

// Display settings the drawing reads (the dialog copies its fields here).
struct NoteMapSettings {
  std::atomic<float> noteThold{0.5f};
  std::atomic<float> areaThold{0.1f};
  std::atomic<float> timeScale{1.0f};  // write through SetTimeScale
  std::atomic<float> aliasCoeff{0.14f};
  std::atomic<int> iterations{5};
  std::atomic<int> scheme{0};  // 0 ... 2
};

// One rendered row of the ring.
struct RowCacheSlot {
  int32_t tag = -1;                  // analysis column rendered here, -1 = empty
  std::atomic<int32_t> position{0};  // trunc(cell 1023): the row's sample position
  float raw[1024];                   // column after alias deletion and scaling
  uint32_t pixels[1024];             // rendered row, 0x00RRGGBB
};

struct NoteMapView {
  NoteMapView();
  ~NoteMapView();
  NoteMapView(const NoteMapView&) = delete;
  NoteMapView& operator=(const NoteMapView&) = delete;

  NoteMapSettings settings;

  // View requests, applied in this order by the next drawing:
  std::atomic<int32_t> resetRequest{0};         // first row 0, every slot empty
  std::atomic<int32_t> halfPageUpRequest{0};    // first row -= 320
  std::atomic<int32_t> halfPageDownRequest{0};  // first row += 320
  std::atomic<int32_t> rowsUpRequest{0};        // first row -= 8 x count
  std::atomic<int32_t> rowsDownRequest{0};      // first row += 8 x count
  // Set by InvalidateNoteMap: the next drawing marks every slot empty and
  // closes the open tile before it renders.
  std::atomic<int32_t> invalidateRequest{0};

  // A first row to show (go-to, scroll bar, Home/End), -1 = none; applied
  // after the reset and before the relative moves, which may clip it.
  std::atomic<int32_t> jumpRequest{-1};

  std::atomic<int32_t> firstRow{0};   // analysis row shown at picture row 0
  std::atomic<int32_t> topSlot{0};    // slot of picture row 0 after the last drawing
  std::atomic<int32_t> goToValue{0};  // last go-to target (samples)

  // Pointer state (user-interface thread writes, drawing reads).
  std::atomic<int32_t> cursorX{0};
  std::atomic<int32_t> cursorRow{0};
  std::atomic<int32_t> pressX{0};
  std::atomic<int32_t> pressRow{0};
  std::atomic<int32_t> pressPosition{0};
  std::atomic<int32_t> releaseRow{0};
  std::atomic<int32_t> releasePosition{0};
  std::atomic<int32_t> leftHeld{0};

  // Loop region in sample positions (the scale of the row positions): set by
  // a left drag or by the loop keys at the cursor row; a region exists when
  // loopEnd > loopStart >= 0. loopRepeat: ">" loops it instead of playing it
  // once.
  std::atomic<int32_t> loopStart{-1};
  std::atomic<int32_t> loopEnd{-1};
  std::atomic<int32_t> loopRepeat{0};

  // Size of the picture: R displayed rows (640 at the default window size)
  // and a ring of max(2560, 4 R) slots. Changed only by ResizeNoteMap on the
  // user-interface thread under AnalyzerLock(), so that thread may read them
  // without the lock.
  int32_t mapRows = 0;
  int32_t slotCount = 0;

  // Drawing side only (under AnalyzerLock()).
  std::unique_ptr<RowCacheSlot[]> rows;  // slotCount
  std::vector<uint32_t> image;           // kMapWidth x (mapRows + kLegendRows), 0x00RRGGBB
  int32_t keyKind[kMapWidth];
  TileReader tiles;         // the one tile kept open between rows and drawings
  std::string drawnFolder;  // cache folder of the slots' content
  std::unique_ptr<AliasFilter> aliasFilter;
  int32_t lastAutoscroll = 0;
  int32_t renderedRows = 0;  // rows rendered by the last drawing (for tests)
};

// Ring size for R displayed rows: max(2560, 4 R).
int32_t RowCacheSlotsFor(int32_t rows);

// Sets the number of displayed rows (limited to kMinMapRows ... kMaxMapRows):
// the image becomes 1024 x (R + 16), the ring max(2560, 4 R) slots (emptied
// when its size changes), and the next drawing renders every row. Half a
// page is then R / 2 rows and the play marker scrolls from row 7 R / 8. Call
// on the user-interface thread under AnalyzerLock().
void ResizeNoteMap(NoteMapView* view, int32_t rows);

// Stores a Time Scale (clamped) into the view's settings.
void SetTimeScale(NoteMapView* view, float timeScale);

// Marks every row-cache slot empty and closes the open tile at the next
// drawing. Call on any change of the cache folder and on settings changes
// that re-render.
void InvalidateNoteMap(NoteMapView* view);

// A settings change that re-renders: invalidate, then rows up and rows down
// by `rows` (8 for the THold and alias fields, 1 for Time Scale) so the view
// stays where it was. The caller raises the redraw request.
void RequestRerender(NoteMapView* view, int32_t rows);

// What a drawing takes from settings, in one record: the draw fields, the
// alias deletion's Decay and Depth, the colour scheme and the view reset.
struct NoteMapDrawSettings {
  float noteThold = 0.5f;
  float areaThold = 0.1f;
  float aliasCoeff = 0.14f;
  int iterations = 5;
  float decay = 0.5f;  // Decay of the alias deletion
  int depth = 8;       // Depth of the alias deletion
  int scheme = 0;      // colour scheme 0 ... 2
  bool reset = false;  // back to the first row, every row rendered again
};

// The record for the dialog's drawing: the view's draw fields and scheme,
// Decay and Depth from the process-wide engine options as they are now (the
// fields and a list's -p/-n write those), and the job side's pending view
// reset (taken).
NoteMapDrawSettings TakeDrawSettings(NoteMapView* view);

// What a drawing reads besides the view: the loaded input, the play state and
// the settings.
struct NoteMapDrawInput {
  std::string cacheFolder;  // the loaded input's cache folder (non-empty)
  int32_t tileCount = 0;    // the view's column count is 640 x tileCount
  bool playing = false;     // audio ready and playing
  double playTime = 0.0;    // playback time in samples (play marker)
  NoteMapDrawSettings draw;
};

// Drawing steps after the guards: view requests, the rows whose slot tag
// changed, the legend, the cursor cross, the selection marks and the play
// marker; sets the rows-down request to the autoscroll amount. Returns the
// autoscroll amount (0, 1 or 8). Call under AnalyzerLock().
int RenderNoteMap(NoteMapView* view, const NoteMapDrawInput& in);

// "Go to Pos:" text to a sample position. Reads a plain integer (with an
// optional sign) as a sample count, and these times at 44100 samples per
// second: "Ns" (seconds), "XmYs", "Xm", "M:SS", "M:SS.fff", "H:MM:SS" and
// "H:MM:SS.fff" (seconds may carry a fraction in every form). Blanks around
// the text are ignored. Results are limited to the int32 range. Returns false
// for any other text.
bool ParseGoToText(const std::string& text, int32_t* target);

enum GoToResult {
  kGoToMoved = 0,       // the view jumps at the next drawing
  kGoToUnreadable = 1,  // the text is not a position; nothing changed
  kGoToBeyond = 2,      // no column at or after the position; the view stays
  kGoToNoInput = 3,     // nothing loaded
};

// The go-to action: parses the text into goToValue, searches the tiles of
// cacheFolder for the first column at or after it and asks the next drawing
// to show that column at row 0 (jumpRequest). The caller raises the redraw
// request when the result is kGoToMoved.
int GoToPosition(NoteMapView* view, const std::string& cacheFolder, const std::string& text);

}  // namespace tsc
