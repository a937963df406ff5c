// The analyzer's main dialog and its About box.
//
// CtscDlg owns the controls, the view state of the note map, the drop queue
// and the worker thread. Handlers run on the user-interface thread and only
// set request words; the timer (EmergTimerProc, 1 ms while anything is
// pending or the user acts, 40 ms when idle) turns them into worker
// requests, feeds the drop queue one file per tick and shows every new status
// text in the status line. The map takes the window's height; the right-hand
// column keeps to its right edge. Closing the dialog stops playback, asks a
// running job to stop, and joins the worker.
#pragma once

#include <QDialog>
#include <QRect>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/app/dialog_fields.h"
#include "analyzer/store/note_tracker.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QComboBox;
class QTimer;
class QWidget;
class QLabel;
class QScrollBar;
class QSpinBox;

namespace tsc {

class CmonThread;
struct NoteMapView;
struct PointerContext;
class NoteMapWidget;

// Dialog units of an 8-point dialog font at 96 dpi, in pixels.
constexpr double kDluX = 1.5;
constexpr double kDluY = 1.625;

// Window layout in pixels: the scroll bar beside the map, the right-hand
// column beyond it, the status line below the note names.
constexpr int kScrollBarWidth = 16;
constexpr int kRightShift = 72;  // right column's offset from its dialog-unit place
constexpr int kStatusLineHeight = 20;

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

class CtscDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CtscDlg(QWidget* parent = nullptr);
  ~CtscDlg() override;

  // Initial texts and settings, audio set-up, worker and timer start, and
  // the start-up "Recount!" of "testGen.wav" (skipped when startupRecount is
  // false).
  void OnInitDialog(bool startupRecount = true);

  // Ends the worker and the timer; safe to call more than once.
  void Shutdown();

  // Handlers (public so tests can drive them without a file dialog).
  void OnOpen();
  void OpenChosenFile(const QString& path);  // "Open" after the file dialog
  void OnSnap();
  void OnViewReset();
  void OnHalfPageUp();
  void OnHalfPageDown();
  void OnRowsUp();
  void OnRowsDown();
  void OnPlaySource();
  void OnStopPlay();
  void OnGoTo();
  void OnRecount();
  void OnSchemeChanged(int index);
  void DropFiles(const QStringList& paths);
  void EmergTimerProc();
  void ShowStatus();  // any thread
  void ShowAbout();

  // Looped, slowed playback. The loop keys ("[", "]", "L", Delete) act on
  // the view's loop region; the speed control (25 ... 100 % in 5 % steps, the
  // "," and "." keys) and the pitch control (-12 ... +12 semitones, "-" and
  // "=") go to the playback engine, also while a loop plays.
  void StepSpeed(int steps);
  void StepPitch(int steps);
  QSpinBox* speedBox() const { return speedBox_; }
  QSpinBox* pitchBox() const { return pitchBox_; }
  // The loop line: "Loop 0:01.2 - 0:03.4, repeat" or "Loop: none".
  QString LoopText() const;

  // Notes of the map (the tracker, default settings): "Export notes..."
  // asks for a MIDI file name and writes it and a CSV beside it (same name,
  // ".csv"); with regionOnly, only the loop region's notes, their times from
  // its start. ExportNotes writes to the given path without a dialog and
  // returns the number of notes written, or -1 (the status line says why).
  void OnExportNotes(bool regionOnly);
  int ExportNotes(const QString& midiPath, bool regionOnly);
  // The "N" key: detected notes drawn over the map as outlines, or not.
  void ToggleNoteOutlines();
  bool NoteOutlinesShown() const { return showNotes_; }

  // Saves the whole window's contents (button row, readout, map, legend,
  // fields, status line) as a PNG file, grabbed from the dialog itself.
  // Returns 1 when the file was written, 0 otherwise. User-interface thread.
  int SaveSnapshot(const QString& fileName);

  // Worker, after a job loaded the current input: the view starts again at
  // row 0 from empty slots.
  void ShowLoadedInput();
  // Any thread: the picture shows only a loaded current input.
  void InputChanged();

  // Drawing frame run by the worker: the guards, the reload of the source
  // path, the surfaces on the first call, then the renderer.
  enum DrawResult : int {
    kDrawNoInput = -1,
    kDrawJobPending = -2,  // a job is queued or running
    kDrawn = 1,
  };
  [[nodiscard]] DrawResult DrawNoteMap(bool reloadSource);

  NoteMapView* view() const { return view_.get(); }
  CmonThread* worker() const { return worker_.get(); }
  QWidget* picture() const { return picture_; }
  QScrollBar* scrollBar() const { return scrollBar_; }
  // The text a field shows when nothing typed is pending.
  QString AppliedText(int id) const;
  bool FieldPending(int id) const;
  int dropQueueCount() const { return static_cast<int>(dropQueue_.size()); }
  int dropQueueNext() const { return dropNext_; }

  // Asks the picture to repaint from the latest image (any thread).
  void PictureChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 public slots:
  void accept() override;  // Enter / command 1: nothing
  void done(int result) override;

 private:
  void BuildControls();
  QPushButton* AddButton(int id, const char* text, int x, int y, int w, int h);
  QPlainTextEdit* AddMultiLineEdit(int id, const char* accessible, int x, int y, int w, int h);
  QLineEdit* AddLineEdit(int id, const char* accessible, int x, int y, int w, int h);
  QLabel* AddLabel(const char* text, int x, int y, int w, int h);
  void SetFieldText(int id, const QString& text);
  QString FieldText(int id) const;
  void OnFieldChanged(int id);
  // Applies a field's text through its limits; false when it does not parse.
  bool ApplyField(int id);
  // Return, leaving a field, or the repeat rule: applies the text and, on
  // success, makes it the applied text; otherwise the status line says the
  // text cannot be read and it stays pending.
  bool CommitField(int id);
  void RevertField(int id);
  void UpdateFieldLook(int id);
  int FieldIdOf(QObject* widget) const;
  void OnTimeScaleEdited();
  // Opens an input for "Open", "Recount!" and the drop queue; while its job
  // runs, nothing of the previous input is shown or played.
  int OpenTracked(const std::string& path, bool recount = false);
  void LayoutControls();
  void ScrollKey(int key);
  void OnScrollBarChanged(int value);
  void UpdateScrollBar(int firstRow, int columns, int visibleColumns, int position, long long length);
  void Rerender(int rows);
  void FocusDialog();
  void ShowStatusText(const std::string& text);
  bool InputLoaded() const;
  PointerContext Context() const;
  // Loop and note keys on the map; true when the key was one of them.
  bool LoopKey(QKeyEvent* event);
  void UpdateLoopLabel();
  // Tracks the loaded input's notes (kept per cache folder and analysis).
  bool TrackLoadedNotes(std::string* folder);
  void UpdateNoteOutlines();

  std::unique_ptr<NoteMapView> view_;
  std::unique_ptr<CmonThread> worker_;
  QTimer* timer_ = nullptr;
  QWidget* picture_ = nullptr;
  NoteMapWidget* mapWidget_ = nullptr;
  QScrollBar* scrollBar_ = nullptr;
  QLabel* positionLabel_ = nullptr;
  QLineEdit* statusLine_ = nullptr;
  QLineEdit* readout_ = nullptr;
  QPushButton* recountButton_ = nullptr;
  QSpinBox* speedBox_ = nullptr;
  QSpinBox* pitchBox_ = nullptr;
  QLabel* loopLabel_ = nullptr;
  int shownLoop_[3] = {-2, -2, -2};  // start, end, repeat the loop line shows
  bool showNotes_ = false;
  std::vector<TrackedNote> notes_;
  std::string notesFolder_;  // cache folder notes_ were tracked from
  int notesAfterJobs_ = -1;
  bool notesReadable_ = false;
  // Controls that keep their distance from the right edge, with their x at
  // the default width.
  std::vector<std::pair<QWidget*, int>> rightAnchored_;
  std::map<int, QString> applied_;  // applied text per field
  QComboBox* schemeList_ = nullptr;
  std::vector<std::pair<int, QWidget*>> fields_;
  std::map<int, FieldMemory> memory_;  // one per committed field
  bool settingText_ = false;
  bool shutDown_ = false;

  std::vector<std::string> dropQueue_;
  int dropNext_ = 0;

  bool surfacesMade_ = false;
  // Tile count of the drawn folder (drawing side, under the analyzer lock).
  std::string countedFolder_;
  int countedTiles_ = 0;
  int countedAfterJobs_ = -1;
  std::string lastStatus_;
  unsigned long shownStatusVersion_ = 0;
  // Ticks in a row with nothing pending; past kIdleTicksBeforeSlowing the
  // timer ticks every kIdleTimerMs.
  static constexpr int kIdleTicksBeforeSlowing = 200;
  static constexpr int kIdleTimerMs = 40;
  int idleTicks_ = 0;
  void WakeTimer();
};

// Globs of the files "Open" offers (the readers' suffix rules, matched with
// case) and the dialog's two filters: those globs, then "All files (*)".
QStringList OpenFileGlobs();
QStringList OpenFileFilters();

// The one dialog of the process (set when its worker starts), or null.
CtscDlg* TheDialog();

}  // namespace tsc
