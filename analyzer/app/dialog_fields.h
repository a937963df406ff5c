// Typed values of the analyzer dialog: how each edit field's text is read,
// limited and committed. No Qt here, so the rules are testable on their own.
//
// A committed field takes effect only when the same text is reported twice in
// a row (CommitOnRepeat); Time Scale applies on every report. A text that does
// not parse, including "nan" and "inf", leaves the setting unchanged.
#pragma once

#include <string>

namespace tsc {

// Control ids of the dialog's edit fields (all but the readout carry a
// setting), its buttons and its colour-scheme list.
enum DialogFieldId : int {
  kFieldReadout = 1012,  // "Note @ pos:": progress and pointer readout
  kFieldNoteThold = 1013,
  kFieldTimeScale = 1014,
  kFieldAreaThold = 1015,
  kFieldGoTo = 1018,
  kFieldCoeff = 1024,
  kFieldIterations = 1025,
  kFieldSlideband = 1026,
  kFieldBassBoost = 1029,
  kFieldDecay = 1030,
  kFieldDepth = 1032,
};
enum DialogButtonId : int {
  kButtonStart = 1000,  // hidden
  kButtonStop = 1001,   // hidden
  kButtonSnap = 1002,
  kButtonSave = 1003,     // hidden
  kButtonLoad = 1004,     // hidden
  kButtonAddTask = 1005,  // hidden
  kButtonRun = 1006,      // hidden
  kButtonHalfPageDown = 1007,
  kButtonStopPlay = 1008,
  kButtonHalfPageUp = 1009,
  kButtonViewReset = 1010,
  kButtonPlay = 1011,
  kButtonRowsUp = 1016,
  kButtonRowsDown = 1017,
  kButtonGoTo = 1019,
  kButtonOpen = 1020,
  kButtonRecount = 1027,
  kButtonRec = 1031,  // no action
};
constexpr int kSchemeListId = 1022;

// Longest text a change report compares and parses.
constexpr std::size_t kFieldTextMax = 199;

// Memory of one field's last reported text.
struct FieldMemory {
  std::string last;
};

// Compares the report's text (cut to kFieldTextMax) with the memory, stores
// it, and returns true when the two were equal: the text is then applied.
bool CommitOnRepeat(FieldMemory* memory, const std::string& text);

// Reads a number as sscanf "%g"/"%f" would, refusing NaN and infinities.
bool ParseFloatText(const std::string& text, float* value);
// Reads a number as sscanf "%d" would (leading blanks, sign, digits, then
// anything); values outside the int range are limited to it.
bool ParseIntText(const std::string& text, int* value);

// Reads the text of a settings field and applies the field's limits. The
// result is the value to store in the field's setting (coefficient and decay
// already divided by their display factor; iterations and depth integral).
// Returns false when the text does not parse (the setting stays).
bool ReadFieldValue(int fieldId, const std::string& text, double* stored);

}  // namespace tsc
