#include "analyzer/app/tscdlg.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "analyzer/app/cmon_thread.h"
#include "analyzer/app/notemap_pointer.h"
#include "analyzer/app/notemap_view.h"
#include "analyzer/app/notemap_widget.h"
#include "analyzer/audio/loop_player.h"
#include "analyzer/audio/playback.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/core/status_text.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/note_export.h"
#include "analyzer/store/tiles.h"

namespace tsc {

namespace {

constexpr const char* kCaption =
    "Music reverse-engineering tool: left btn = play note@mouse poz, right = play source";

// Dialog width in dialog units; the window is kRightShift pixels wider so
// the scroll bar fits between the map and the right-hand column.
constexpr int kDialogWidthDlu = 745;
// Controls from this x (dialog units) on belong to the right-hand column.
constexpr int kRightColumnDlu = 620;
// Pixels of the status line's row that the speed and pitch controls take.
constexpr int kLoopControlsWidth = 196;

std::atomic<CtscDlg*> g_dialog{nullptr};

int PxX(int dlu) { return static_cast<int>(std::lround(dlu * kDluX)); }
int PxY(int dlu) { return static_cast<int>(std::lround(dlu * kDluY)); }

// Window size at start: the map with its legend and note names, the status
// line below, the right-hand column beside.
int DefaultWidth() { return PxX(kDialogWidthDlu) + kRightShift; }
// Window height around R displayed rows: the button row, the picture with
// its legend and note names, the status line.
int HeightForRows(int rows) {
  return kPictureTop + rows + kLegendRows + kNoteStripHeight + 2 + kStatusLineHeight + 2;
}
int DefaultHeight() { return HeightForRows(kMapRows); }

// "M:SS.t", or "H:MM:SS.t" from an hour on.
QString ClockText(double seconds) {
  if (!(seconds > 0.0)) seconds = 0.0;
  const long long tenths = static_cast<long long>(seconds * 10.0);
  const long long h = tenths / 36000, m = tenths / 600 % 60, s = tenths / 10 % 60, t = tenths % 10;
  if (h > 0) return QString::asprintf("%lld:%02lld:%02lld.%lld", h, m, s, t);
  return QString::asprintf("%lld:%02lld.%lld", tenths / 600, s, t);
}

}  // namespace

CtscDlg* TheDialog() { return g_dialog.load(); }

// ---------------------------------------------------------------- About box

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Tonescope");
  auto* layout = new QVBoxLayout(this);
  const char* lines[] = {
      "Mouse Right or \">\" = play (proxy of)source from cursor. Mouse Left = play note at "
      "cursor(alt+Tab make sound endless;) )",
      "\"Goto pos\" field accepts time in samples AS in minutes+seconds if entered as XXmYYs",
      "Press \"Recount\" to re-count proxy with newly entered fields \"slideband compression\" & "
      "\"bass boost\"",
      "While re-counting field \"note pos\" shows progress report",
  };
  for (const char* line : lines) {
    auto* label = new QLabel(QString::fromLatin1(line), this);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
  }
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setAccessibleName("OK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

// ------------------------------------------------------------------ dialog

CtscDlg::CtscDlg(QWidget* parent) : QDialog(parent), view_(std::make_unique<NoteMapView>()) {
  setWindowTitle(kCaption);
  setSizeGripEnabled(true);
  // The layout is made for an 8-point dialog font at 96 dpi (11 pixels
  // high, about 6 wide); a slightly condensed face keeps the labels inside
  // their boxes where the default face is wider.
  QFont f = font();
  f.setPixelSize(11);
  f.setStretch(QFont::SemiCondensed);
  setFont(f);
  resize(DefaultWidth(), DefaultHeight());
  // Every control stays visible: the map keeps its width and at least
  // kMinMapRows rows, beside the whole right-hand column.
  setMinimumSize(DefaultWidth(), HeightForRows(kMinMapRows));
  setAcceptDrops(true);
  BuildControls();
  worker_ = std::make_unique<CmonThread>(this);
  timer_ = new QTimer(this);
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(1);
  connect(timer_, &QTimer::timeout, this, &CtscDlg::EmergTimerProc);
  // Every input event of the window passes the filter, which wakes the timer.
  qApp->installEventFilter(this);
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CtscDlg::ShowAbout);
  auto* exportAll = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_E), this);
  connect(exportAll, &QShortcut::activated, this, [this] { OnExportNotes(false); });
  auto* exportRegion = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), this);
  connect(exportRegion, &QShortcut::activated, this, [this] { OnExportNotes(true); });
}

CtscDlg::~CtscDlg() { Shutdown(); }

QPushButton* CtscDlg::AddButton(int id, const char* text, int x, int y, int w, int h) {
  auto* b = new QPushButton(QString::fromLatin1(text), this);
  b->setObjectName(QString::number(id));
  b->setAccessibleName(QString::fromLatin1(text));
  b->setGeometry(PxX(x), PxY(y), PxX(w), PxY(h));
  if (x >= kRightColumnDlu) rightAnchored_.emplace_back(b, PxX(x) + kRightShift);
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

QPlainTextEdit* CtscDlg::AddMultiLineEdit(int id, const char* accessible, int x, int y, int w,
                                          int h) {
  auto* e = new QPlainTextEdit(this);
  e->setObjectName(QString::number(id));
  e->setAccessibleName(QString::fromLatin1(accessible));
  e->setGeometry(PxX(x), PxY(y), PxX(w), PxY(h));
  e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setLineWrapMode(QPlainTextEdit::NoWrap);
  e->setTabChangesFocus(true);
  e->setAcceptDrops(false);
  e->document()->setDocumentMargin(1);
  if (x >= kRightColumnDlu) rightAnchored_.emplace_back(e, PxX(x) + kRightShift);
  e->installEventFilter(this);
  fields_.emplace_back(id, e);
  connect(e, &QPlainTextEdit::textChanged, this, [this, id] { OnFieldChanged(id); });
  return e;
}

QLineEdit* CtscDlg::AddLineEdit(int id, const char* accessible, int x, int y, int w, int h) {
  auto* e = new QLineEdit(this);
  e->setObjectName(QString::number(id));
  e->setAccessibleName(QString::fromLatin1(accessible));
  e->setGeometry(PxX(x), PxY(y), PxX(w), PxY(h));
  e->setAcceptDrops(false);
  if (x >= kRightColumnDlu) rightAnchored_.emplace_back(e, PxX(x) + kRightShift);
  if (id != kFieldReadout) e->installEventFilter(this);
  fields_.emplace_back(id, e);
  return e;
}

QLabel* CtscDlg::AddLabel(const char* text, int x, int y, int w, int h) {
  auto* l = new QLabel(QString::fromLatin1(text), this);
  l->setObjectName("-1");
  l->setTextFormat(Qt::PlainText);
  l->setGeometry(PxX(x), PxY(y), PxX(w), PxY(h));
  if (x >= kRightColumnDlu) rightAnchored_.emplace_back(l, PxX(x) + kRightShift);
  return l;
}

void CtscDlg::BuildControls() {
  // The picture first, so the controls that overlap its edge stay on top of
  // it in stacking order only where they lie outside the 1024 pixels.
  auto* picture = new NoteMapWidget(view_.get(), this);
  connect(picture, &NoteMapWidget::readoutChanged, this,
          [this](const QString& text) { SetFieldText(kFieldReadout, text); });
  mapWidget_ = picture;
  picture_ = picture;
  picture_->setObjectName("NoteMap");
  picture_->setAccessibleName("Note map");
  picture_->move(0, kPictureTop);
  picture_->setContextMenuPolicy(Qt::PreventContextMenu);

  // A way around the whole input: the scroll bar spans its columns.
  scrollBar_ = new QScrollBar(Qt::Vertical, this);
  scrollBar_->setObjectName("scroll");
  scrollBar_->setAccessibleName("Position in the input");
  scrollBar_->setRange(0, 0);
  scrollBar_->setSingleStep(kScrollStep);
  scrollBar_->setFocusPolicy(Qt::NoFocus);
  connect(scrollBar_, &QScrollBar::valueChanged, this, &CtscDlg::OnScrollBarChanged);
  positionLabel_ = new QLabel(this);
  positionLabel_->setObjectName("position");
  positionLabel_->setAccessibleName("Position / length");
  positionLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  // Progress, results and errors have a line of their own.
  statusLine_ = new QLineEdit(this);
  statusLine_->setObjectName("status");
  statusLine_->setAccessibleName("Status");
  statusLine_->setReadOnly(true);
  statusLine_->setFrame(false);
  statusLine_->setFocusPolicy(Qt::NoFocus);

  connect(AddButton(kButtonOpen, "Open", 7, 7, 37, 14), &QPushButton::clicked, this, &CtscDlg::OnOpen);
  connect(AddButton(kButtonSnap, "snap", 50, 7, 21, 14), &QPushButton::clicked, this, &CtscDlg::OnSnap);
  connect(AddButton(kButtonViewReset, "|<", 73, 7, 13, 14), &QPushButton::clicked, this,
          &CtscDlg::OnViewReset);
  connect(AddButton(kButtonHalfPageUp, "<<", 87, 7, 15, 14), &QPushButton::clicked, this,
          &CtscDlg::OnHalfPageUp);
  connect(AddButton(kButtonRowsUp, "-", 102, 7, 15, 14), &QPushButton::clicked, this, &CtscDlg::OnRowsUp);
  connect(AddButton(kButtonPlay, ">", 118, 7, 14, 14), &QPushButton::clicked, this, &CtscDlg::OnPlaySource);
  connect(AddButton(kButtonStopPlay, "||", 132, 7, 16, 14), &QPushButton::clicked, this,
          &CtscDlg::OnStopPlay);
  connect(AddButton(kButtonRowsDown, "+", 148, 7, 17, 14), &QPushButton::clicked, this, &CtscDlg::OnRowsDown);
  connect(AddButton(kButtonHalfPageDown, ">>", 165, 7, 16, 14), &QPushButton::clicked, this,
          &CtscDlg::OnHalfPageDown);
  AddLabel("Note @ pos:", 197, 7, 40, 8);
  readout_ = AddLineEdit(kFieldReadout, "Note @ pos:", 241, 7, 370, 14);
  connect(AddButton(kButtonGoTo, "Go to Pos:", 631, 7, 38, 14), &QPushButton::clicked, this,
          &CtscDlg::OnGoTo);
  AddMultiLineEdit(kFieldGoTo, "Go to Pos:", 668, 7, 71, 14);
  AddLabel("------Draw paramz:", 677, 26, 62, 8);
  AddMultiLineEdit(kFieldNoteThold, "Note THold", 714, 36, 25, 14);
  AddLabel("Note THold", 698, 47, 41, 8);
  AddMultiLineEdit(kFieldAreaThold, "Area THold", 716, 59, 23, 14);
  AddLabel(" Area THold", 696, 73, 43, 8);
  QLineEdit* timeScale = AddLineEdit(kFieldTimeScale, "Time Scale", 715, 86, 24, 14);
  connect(timeScale, &QLineEdit::textEdited, this, [this] { OnTimeScaleEdited(); });
  AddLabel("Time Scale", 696, 99, 43, 8);
  AddLabel("------------------------------", 658, 105, 81, 8);
  AddLabel("Alias Delete:", 684, 110, 55, 8);
  AddMultiLineEdit(kFieldCoeff, "Coeff", 705, 118, 34, 14);
  AddLabel("Coeff", 720, 132, 19, 8);
  AddMultiLineEdit(kFieldDecay, "Decay", 710, 145, 29, 14);
  AddLabel("Decay", 712, 159, 27, 8);
  AddMultiLineEdit(kFieldDepth, "Depth", 709, 169, 30, 14);
  AddLabel("Depth", 719, 182, 20, 8);
  AddMultiLineEdit(kFieldIterations, "Iterations", 715, 194, 24, 14);
  AddLabel("Iterations", 707, 207, 32, 8);
  AddLabel("---------------------------------", 650, 217, 89, 8);
  AddLabel("Calc Paramz:", 697, 223, 42, 8);
  AddMultiLineEdit(kFieldSlideband, "dB, Slideband compression", 699, 239, 40, 14);
  QLabel* slideband = AddLabel("dB, Slideband compression", 696, 254, 43, 26);
  slideband->setWordWrap(true);
  AddMultiLineEdit(kFieldBassBoost, "Bass boost", 699, 279, 40, 14);
  AddLabel("Bass boost", 703, 292, 36, 8);
  recountButton_ = AddButton(kButtonRecount, "Recount!", 695, 303, 44, 14);
  connect(recountButton_, &QPushButton::clicked, this, &CtscDlg::OnRecount);
  AddButton(kButtonRec, "REC!", 694, 327, 45, 14);  // no action

  // Looped playback beside the status line: speed, pitch, loop region.
  speedBox_ = new QSpinBox(this);
  speedBox_->setObjectName("speed");
  speedBox_->setAccessibleName("Speed");
  speedBox_->setRange(kLoopMinSpeed, kLoopMaxSpeed);
  speedBox_->setSingleStep(kLoopSpeedStep);
  speedBox_->setPrefix("Speed ");
  speedBox_->setSuffix(" %");
  speedBox_->setValue(PlaybackSpeed());
  speedBox_->setKeyboardTracking(false);
  speedBox_->setToolTip("Loop playback speed; the pitch is kept (keys , and .)");
  connect(speedBox_, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
    const int applied = SetPlaybackSpeed(v);
    if (applied != v) speedBox_->setValue(applied);
  });
  pitchBox_ = new QSpinBox(this);
  pitchBox_->setObjectName("pitch");
  pitchBox_->setAccessibleName("Pitch");
  pitchBox_->setRange(-kLoopMaxPitch, kLoopMaxPitch);
  pitchBox_->setPrefix("Pitch ");
  pitchBox_->setSuffix(" st");
  pitchBox_->setValue(PlaybackPitch());
  pitchBox_->setKeyboardTracking(false);
  pitchBox_->setToolTip("Loop playback pitch shift in semitones (keys - and =)");
  connect(pitchBox_, qOverload<int>(&QSpinBox::valueChanged), this, [](int v) { SetPlaybackPitch(v); });
  loopLabel_ = new QLabel(this);
  loopLabel_->setObjectName("loop");
  loopLabel_->setAccessibleName("Loop region");
  loopLabel_->setTextFormat(Qt::PlainText);
  UpdateLoopLabel();

  // Hidden controls: they exist with their ids, nothing shows them.
  schemeList_ = new QComboBox(this);
  schemeList_->setObjectName(QString::number(kSchemeListId));
  schemeList_->setAccessibleName("Color Scheme");
  schemeList_->setGeometry(PxX(540), PxY(405), PxX(64), PxY(14));
  schemeList_->hide();
  AddLabel("Color Scheme", 560, 397, 44, 8)->hide();
  AddButton(1, "OK", 547, 278, 17, 14)->hide();
  QPushButton* cancel = AddButton(2, "Cancel", 508, 275, 29, 14);
  cancel->hide();
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  AddButton(kButtonStart, "start", 457, 272, 24, 14)->hide();
  AddButton(kButtonStop, "stop", 7, 133, 17, 14)->hide();
  AddButton(kButtonSave, "save", 7, 40, 24, 14)->hide();
  AddButton(kButtonLoad, "load", 7, 56, 24, 14)->hide();
  AddButton(kButtonAddTask, "add task", 7, 72, 24, 14)->hide();
  AddButton(kButtonRun, "run", 7, 88, 24, 14)->hide();
  picture_->raise();
  positionLabel_->raise();
  LayoutControls();
}

void CtscDlg::LayoutControls() {
  // The right-hand column and the go-to controls keep their distance from
  // the right edge; the readout field takes the room left of them.
  const int dx = width() - DefaultWidth();
  for (auto& [w, x] : rightAnchored_) w->move(x + dx, w->y());
  const int readoutRight = PxX(631) + kRightShift + dx - 4;
  readout_->setGeometry(readout_->x(), readout_->y(), readoutRight - readout_->x(), readout_->height());
  // The map takes the height: R rows, R / 2 a page.
  const int rows = std::max(kMinMapRows, height() - HeightForRows(0));
  if (rows != view_->mapRows) {
    mapWidget_->SetRows(rows);
    Requests().redraw = 1;
  }
  const int R = view_->mapRows;
  scrollBar_->setGeometry(kMapWidth, kPictureTop, kScrollBarWidth, R);
  scrollBar_->setPageStep(R / 2);
  const int stripTop = kPictureTop + R + kLegendRows;
  positionLabel_->setGeometry(kMapWidth - 220, stripTop, 220 + kScrollBarWidth, kNoteStripHeight);
  // Left of the right-hand column, which reaches down to "REC!".
  const int lineTop = stripTop + kNoteStripHeight + 2;
  const int statusWidth = kMapWidth + kScrollBarWidth - 4 - kLoopControlsWidth;
  statusLine_->setGeometry(4, lineTop, statusWidth, kStatusLineHeight);
  int x = 4 + statusWidth + 4;
  speedBox_->setGeometry(x, lineTop, 96, kStatusLineHeight);
  x += 100;
  pitchBox_->setGeometry(x, lineTop, 84, kStatusLineHeight);
  x += 88;
  loopLabel_->setGeometry(x, lineTop, PxX(kDialogWidthDlu) + kRightShift + (width() - DefaultWidth()) - x - 4,
                          kStatusLineHeight);
}

void CtscDlg::SetFieldText(int id, const QString& text) {
  if (id != kFieldReadout) applied_[id] = text;
  settingText_ = true;
  for (auto& [fid, w] : fields_) {
    if (fid != id) continue;
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->setPlainText(text);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
  }
  settingText_ = false;
  if (id != kFieldReadout) UpdateFieldLook(id);
}

QString CtscDlg::FieldText(int id) const {
  for (const auto& [fid, w] : fields_) {
    if (fid != id) continue;
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  }
  return QString();
}

void CtscDlg::OnInitDialog(bool startupRecount) {
  // Settings at their initial values; the process-wide Decay and Depth are
  // written only by the fields' own commits.
  const DialogSettings s;
  SetDialogSettings(s);
  view_->settings.noteThold = s.noteThold;
  view_->settings.areaThold = s.areaThold;
  SetTimeScale(view_.get(), s.timeScale);
  view_->settings.aliasCoeff = s.aliasCoeff;
  view_->settings.iterations = s.iterations;
  view_->firstRow = 0;
  view_->resetRequest = 0;
  view_->halfPageUpRequest = 0;
  view_->halfPageDownRequest = 0;
  view_->rowsUpRequest = 0;
  view_->rowsDownRequest = 0;
  view_->leftHeld = 0;
  Requests().analysis.store(PendingJobRequests() > 0 ? 1 : 0);

  SetFieldText(kFieldNoteThold, QString::asprintf("%g", double(s.noteThold)));
  SetFieldText(kFieldTimeScale, QString::asprintf("%g", double(s.timeScale)));
  SetFieldText(kFieldAreaThold, QString::asprintf("%g", double(s.areaThold)));
  SetFieldText(kFieldSlideband, QString::asprintf("%g", double(s.slidebandDb)));
  SetFieldText(kFieldCoeff, QString::asprintf("%g", double(s.aliasCoeff) * 1000.0));
  SetFieldText(kFieldIterations, QString::asprintf("%d", s.iterations));
  SetFieldText(kFieldBassBoost, QString::asprintf("%g", double(s.bassBoostDb)));
  SetFieldText(kFieldDecay, QString::asprintf("%g", double(s.decay) * 100.0));
  SetFieldText(kFieldDepth, QString::asprintf("%d", s.depth));
  SetFieldText(kFieldGoTo, QString());

  dropQueue_.clear();
  dropNext_ = 0;
  settingText_ = true;
  schemeList_->clear();
  for (const char* name : kColourSchemeNames) schemeList_->addItem(QString::fromLatin1(name));
  settingText_ = false;
  connect(schemeList_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &CtscDlg::OnSchemeChanged, Qt::UniqueConnection);
  schemeList_->setCurrentIndex(0);
  OnSchemeChanged(0);

  SetUpAudioOutput();  // a failure leaves audio-ready clear and nothing else

  // The "start" action: worker, process-wide pointer, 1 ms timer.
  if (!worker_->Running()) {
    worker_->Start();
    g_dialog.store(this);
    timer_->start();
  }

  SetCurrentCacheFolder(std::string());
  Requests().redraw = 0;
  Requests().reloadAfterAnalysis = 0;
  SetCurrentInputPath("testGen.wav");
  if (startupRecount) OnRecount();
}

void CtscDlg::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (timer_) timer_->stop();
  StopPlayback();
  if (worker_ && worker_->Running()) {
    Requests().stopJob = 1;  // a running job ends at its next block
    worker_->Stop();
    Requests().stopJob = 0;
  }
  CtscDlg* self = this;
  g_dialog.compare_exchange_strong(self, nullptr);
}

bool CtscDlg::InputLoaded() const {
  const CurrentInput cur = GetCurrentInput();
  return cur.loaded && !cur.cacheFolder.empty() && !CurrentCacheFolder().empty();
}

void CtscDlg::FocusDialog() { picture_->setFocus(Qt::OtherFocusReason); }

void CtscDlg::PictureChanged() {
  QMetaObject::invokeMethod(picture_, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void CtscDlg::InputChanged() {
  if (!InputLoaded()) mapWidget_->SetPictureValid(false);
  PictureChanged();
}

void CtscDlg::ShowLoadedInput() {
  // A new input (or a new analysis of the same one): nothing of the slots
  // is valid, and the view starts at row 0.
  InvalidateNoteMap(view_.get());
  view_->resetRequest = 1;
  view_->jumpRequest = -1;
  // The loop region belonged to the previous input.
  view_->loopStart = -1;
  view_->loopEnd = -1;
  InputChanged();
}

// ---------------------------------------------------------------- buttons

QStringList OpenFileGlobs() {
  // Every spelling of a suffix whose letters from `first` on may take
  // either case.
  auto spellings = [](const QString& suffix, int first) {
    QStringList out{QString()};
    for (int i = 0; i < suffix.size(); ++i) {
      QStringList next;
      for (const QString& head : out) {
        next << head + suffix[i].toLower();
        if (i >= first) next << head + suffix[i].toUpper();
      }
      out = next;
    }
    for (QString& s : out) s.prepend("*.");
    return out;
  };
  QStringList globs;
  globs << spellings("wav", 0) << spellings("sph", 0) << spellings("mp3", 0) << spellings("flac", 1);
  globs << "*.lst"
        << "*.cue"
        << "*.hue";
  return globs;
}

QStringList OpenFileFilters() {
  return {"Recordings and lists (" + OpenFileGlobs().join(' ') + ")", "All files (*)"};
}

void CtscDlg::OnOpen() {
  // Suffixes as the readers take them: WAV, SPH and MP3 in any case, FLAC
  // with a lower-case f, lists and CUE sheets in lower case; so the globs
  // are matched with case.
  QFileDialog dialog(this, "Open");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setDirectory(QDir::currentPath());
  dialog.setNameFilters(OpenFileFilters());
  dialog.setFilter(dialog.filter() | QDir::CaseSensitive);
  QString chosen;
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    chosen = dialog.selectedFiles().first();
  OpenChosenFile(chosen);
}

int CtscDlg::OpenTracked(const std::string& path, bool recount) {
  const int result = OpenInput(path, GetDialogSettings(), recount);
  if (result == kOpenJobRequested) {
    // Until its job ends, nothing of the previous input is shown or played.
    InstallLoadedInput(LoadedInput{});
  }
  if (result == kOpenLoaded) ShowLoadedInput();
  InputChanged();
  return result;
}

void CtscDlg::OpenChosenFile(const QString& path) {
  // The current directory follows the chosen file, so its bare name, its
  // cache folder and "!.scr" resolve there.
  QString name;
  if (!path.isEmpty()) {
    const QFileInfo info(path);
    QDir::setCurrent(info.absolutePath());
    name = info.fileName();
  }
  Requests().openAttemptGuard = 0;
  OpenTracked(name.toStdString());
  Requests().redraw = 1;
}

void CtscDlg::OnSnap() { worker_->snapshotRequest = 1; }

namespace {
int32_t EightTimesScale(const NoteMapView& v) {
  return static_cast<int32_t>(8.0f * v.settings.timeScale.load());
}
}  // namespace

void CtscDlg::OnViewReset() {
  view_->resetRequest = EightTimesScale(*view_);
  Requests().redraw = 1;
}

void CtscDlg::OnHalfPageUp() {
  view_->halfPageUpRequest = EightTimesScale(*view_);
  Requests().redraw = 1;
}

void CtscDlg::OnRowsUp() {
  view_->rowsUpRequest = EightTimesScale(*view_);
  Requests().redraw = 1;
}

void CtscDlg::OnRowsDown() {
  view_->rowsDownRequest = EightTimesScale(*view_);
  Requests().redraw = 1;
}

void CtscDlg::OnHalfPageDown() {
  view_->halfPageDownRequest = 1;
  Requests().redraw = 1;
}

PointerContext CtscDlg::Context() const {
  PointerContext ctx;
  ctx.hasInput = InputLoaded();
  ctx.jobRunning = worker_->jobRequest.load() != 0;
  return ctx;
}

// ">" and "||" give the keyboard back to the map, so the loop, speed and
// scroll keys go on working after a click on them.
void CtscDlg::OnPlaySource() {
  OnPlayButton(view_.get(), Context());
  FocusDialog();
}

void CtscDlg::OnStopPlay() {
  OnStopButton(Context());
  FocusDialog();
}

void CtscDlg::OnGoTo() {
  const QString text = FieldText(kFieldGoTo).simplified();
  const std::string folder = InputLoaded() ? CurrentCacheFolder() : std::string();
  switch (GoToPosition(view_.get(), folder, text.toStdString())) {
    case kGoToMoved:
      applied_[kFieldGoTo] = FieldText(kFieldGoTo);
      UpdateFieldLook(kFieldGoTo);
      Requests().redraw = 1;
      FocusDialog();
      return;
    case kGoToUnreadable:
      ShowStatusText("Go to Pos: cannot read \"" + text.toStdString() +
                     "\" (samples, 90s, 1m30s, 1:30, 1:30.5 or 1:02:03)");
      return;
    case kGoToBeyond:
      ShowStatusText("Go to Pos: " + text.toStdString() + " is beyond the end of the input");
      return;
    default:
      ShowStatusText("Go to Pos: nothing is loaded");
      return;
  }
}

void CtscDlg::OnRecount() {
  for (int id : {kFieldSlideband, kFieldSlideband, kFieldBassBoost, kFieldBassBoost})
    OnFieldChanged(id);
  // The input on screen, in the folder it was opened in (its name as given
  // keys its cache folder).
  const CurrentInput cur = GetCurrentInput();
  if (!cur.folder.empty()) QDir::setCurrent(QString::fromStdString(cur.folder));
  const std::string input = cur.path;
  if (DeleteCachedResult(input) != 0) {
    SetCurrentInputPath(input, cur.folder);  // nothing loaded
    SetCurrentCacheFolder(std::string());
    InputChanged();
    view_->resetRequest = 1;
    Requests().redraw = 1;
    return;
  }
  Requests().openAttemptGuard = 0;
  OpenTracked(input, /*recount=*/true);
  Requests().reloadAfterAnalysis = 1;
  FocusDialog();
}

void CtscDlg::OnSchemeChanged(int index) {
  if (index < 0 || index > 2) return;
  view_->settings.scheme = index;
  FocusDialog();
  view_->resetRequest = 1;
  Requests().redraw = 1;
}

void CtscDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

// ------------------------------------------------------------- edit fields

QString CtscDlg::AppliedText(int id) const {
  const auto it = applied_.find(id);
  return it == applied_.end() ? QString() : it->second;
}

bool CtscDlg::FieldPending(int id) const { return FieldText(id) != AppliedText(id); }

void CtscDlg::UpdateFieldLook(int id) {
  // A text not applied yet shows on a tinted background.
  for (auto& [fid, w] : fields_) {
    if (fid != id) continue;
    const bool pending = FieldPending(id);
    if (w->property("pending").toBool() == pending) return;
    w->setProperty("pending", pending);
    w->setStyleSheet(pending ? "background-color: #fff0b0;" : QString());
  }
}

int CtscDlg::FieldIdOf(QObject* widget) const {
  for (const auto& [fid, w] : fields_)
    if (w == widget) return fid;
  return 0;
}

void CtscDlg::OnFieldChanged(int id) {
  if (settingText_) return;  // a text set by the program is not a change report
  const std::string text = FieldText(id).toStdString();
  if (id == kFieldGoTo) {
    // Text update: the go-to value follows the text as it is typed.
    int value = 0;
    if (ParseIntText(text, &value)) view_->goToValue = value;
    Requests().redraw = 1;
  }
  UpdateFieldLook(id);
  if (!CommitOnRepeat(&memory_[id], text)) return;
  CommitField(id);
}

bool CtscDlg::CommitField(int id) {
  if (id == kFieldGoTo) {
    OnGoTo();
    return !FieldPending(id);
  }
  if (id == kFieldTimeScale) {
    OnTimeScaleEdited();
    return !FieldPending(id);
  }
  const QString text = FieldText(id);
  double v = 0.0;
  if (!ReadFieldValue(id, text.toStdString(), &v)) {
    ShowStatusText("cannot read \"" + text.simplified().toStdString() + "\": the setting stays");
    return false;
  }
  applied_[id] = text;
  UpdateFieldLook(id);
  ApplyField(id);
  return true;
}

void CtscDlg::RevertField(int id) {
  const QString applied = AppliedText(id);
  SetFieldText(id, applied);
  memory_[id].last = applied.toStdString();
}

bool CtscDlg::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::Drop:
      WakeTimer();  // what the user does is seen at the next millisecond
      break;
    default:
      break;
  }
  const int id = FieldIdOf(watched);
  if (id == 0) return QDialog::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // Return applies the field's text; it never types a line break nor
      // reaches a default button.
      CommitField(id);
      return true;
    }
    if (key->key() == Qt::Key_Escape && FieldPending(id)) {
      RevertField(id);  // Esc first takes back what was typed
      return true;
    }
  } else if (event->type() == QEvent::FocusOut) {
    if (FieldPending(id) && !shutDown_) CommitField(id);
  }
  return QDialog::eventFilter(watched, event);
}

void CtscDlg::OnTimeScaleEdited() {
  double v = 0.0;
  if (!ReadFieldValue(kFieldTimeScale, FieldText(kFieldTimeScale).toStdString(), &v)) return;
  applied_[kFieldTimeScale] = FieldText(kFieldTimeScale);
  UpdateFieldLook(kFieldTimeScale);
  SetTimeScale(view_.get(), static_cast<float>(v));
  DialogSettings s = GetDialogSettings();
  s.timeScale = view_->settings.timeScale;
  SetDialogSettings(s);
  Rerender(1);
}

void CtscDlg::Rerender(int rows) {
  if (TheDialog() != nullptr) {
    RequestRerender(view_.get(), rows);
  } else {
    view_->rowsUpRequest = rows;
    view_->rowsDownRequest = rows;
  }
  Requests().redraw = 1;
}

bool CtscDlg::ApplyField(int id) {
  double v = 0.0;
  if (!ReadFieldValue(id, FieldText(id).toStdString(), &v)) return false;
  DialogSettings s = GetDialogSettings();
  bool rerender = true;
  switch (id) {
    case kFieldNoteThold:
      s.noteThold = static_cast<float>(v);
      view_->settings.noteThold = s.noteThold;
      break;
    case kFieldAreaThold:
      s.areaThold = static_cast<float>(v);
      view_->settings.areaThold = s.areaThold;
      break;
    case kFieldCoeff:
      s.aliasCoeff = static_cast<float>(v);
      view_->settings.aliasCoeff = s.aliasCoeff;
      break;
    case kFieldIterations:
      s.iterations = static_cast<int>(v);
      view_->settings.iterations = s.iterations;
      break;
    case kFieldDecay:
      s.decay = static_cast<float>(v);
      GlobalEngineOptions().decay = s.decay;
      break;
    case kFieldDepth:
      s.depth = static_cast<int>(v);
      GlobalEngineOptions().depth = s.depth;
      break;
    case kFieldSlideband:
      s.slidebandDb = static_cast<float>(v);
      rerender = false;
      break;
    case kFieldBassBoost:
      s.bassBoostDb = static_cast<float>(v);
      rerender = false;
      break;
    default:
      return false;
  }
  SetDialogSettings(s);
  if (rerender) Rerender(8);
  FocusDialog();
  return true;
}

// ------------------------------------------------------------- key, mouse

void CtscDlg::ScrollKey(int key) {
  const int columns = scrollBar_->maximum();
  switch (key) {
    case Qt::Key_PageUp:
      view_->halfPageUpRequest = 1;
      break;
    case Qt::Key_PageDown:
      view_->halfPageDownRequest = 1;
      break;
    case Qt::Key_Up:
      view_->rowsUpRequest = 1;
      break;
    case Qt::Key_Down:
      view_->rowsDownRequest = 1;
      break;
    case Qt::Key_Home:
      view_->jumpRequest = 0;
      break;
    case Qt::Key_End:
      view_->jumpRequest = std::max(columns, 0);
      break;
    default:
      return;
  }
  Requests().redraw = 1;
}

bool CtscDlg::LoopKey(QKeyEvent* event) {
  if ((event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  switch (event->key()) {
    case Qt::Key_BracketLeft:
    case Qt::Key_BracketRight:
      if (!OnLoopMarkKey(view_.get(), event->key() == Qt::Key_BracketRight, Context()))
        ShowStatusText("Loop: nothing is loaded");
      break;
    case Qt::Key_L:
      OnLoopRepeatToggle(view_.get());
      break;
    case Qt::Key_Delete:
      ClearLoopRegion(view_.get());
      break;
    case Qt::Key_Comma:
      StepSpeed(-1);
      break;
    case Qt::Key_Period:
      StepSpeed(1);
      break;
    case Qt::Key_Minus:
      StepPitch(-1);
      break;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      StepPitch(1);
      break;
    case Qt::Key_N:
      ToggleNoteOutlines();
      break;
    default:
      return false;
  }
  UpdateLoopLabel();
  return true;
}

void CtscDlg::StepSpeed(int steps) { speedBox_->setValue(StepPlaybackSpeed(steps)); }

void CtscDlg::StepPitch(int steps) { pitchBox_->setValue(SetPlaybackPitch(PlaybackPitch() + steps)); }

QString CtscDlg::LoopText() const {
  if (!HasLoopRegion(*view_)) {
    // A start or end set alone waits for the other.
    if (view_->loopStart.load() >= 0) return "Loop from " + ClockText(view_->loopStart / 44100.0) + " -";
    if (view_->loopEnd.load() >= 0) return "Loop - to " + ClockText(view_->loopEnd / 44100.0);
    return view_->loopRepeat.load() != 0 ? "Loop: none, repeat" : "Loop: none";
  }
  return "Loop " + ClockText(view_->loopStart / 44100.0) + " - " + ClockText(view_->loopEnd / 44100.0) +
         (view_->loopRepeat.load() != 0 ? ", repeat" : ", once");
}

void CtscDlg::UpdateLoopLabel() {
  const int now[3] = {view_->loopStart.load(), view_->loopEnd.load(), view_->loopRepeat.load()};
  if (std::equal(now, now + 3, shownLoop_)) return;
  std::copy(now, now + 3, shownLoop_);
  loopLabel_->setText(LoopText());
}

void CtscDlg::keyPressEvent(QKeyEvent* event) {
  {
    // Loop and note keys act when the map (or the dialog itself) has the focus.
    QWidget* focus = focusWidget();
    if ((focus == nullptr || focus == picture_ || focus == this) && LoopKey(event)) {
      event->accept();
      return;
    }
  }
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();  // command 1: the dialog stays open
      return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End: {
      // Scroll keys move the map when it (or the dialog itself) has the focus.
      QWidget* focus = focusWidget();
      if (focus == nullptr || focus == picture_ || focus == this) {
        ScrollKey(event->key());
        event->accept();
        return;
      }
      break;
    }
    default:
      break;
  }
  QDialog::keyPressEvent(event);  // Esc rejects: the dialog closes
}

void CtscDlg::accept() {}

void CtscDlg::done(int result) {
  Shutdown();
  QDialog::done(result);
}

void CtscDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The right button on the picture plays the source; elsewhere it opens
  // the dialog's menu with the About entry.
  if (picture_->geometry().contains(event->pos())) {
    event->ignore();
    return;
  }
  QMenu menu(this);
  QAction* exportAll = menu.addAction("Export notes...");
  connect(exportAll, &QAction::triggered, this, [this] { OnExportNotes(false); });
  QAction* exportRegion = menu.addAction("Export notes of the loop region...");
  exportRegion->setEnabled(HasLoopRegion(*view_));
  connect(exportRegion, &QAction::triggered, this, [this] { OnExportNotes(true); });
  menu.addSeparator();
  QAction* about = menu.addAction("&About tsc...");
  connect(about, &QAction::triggered, this, &CtscDlg::ShowAbout);
  menu.exec(event->globalPos());
}

void CtscDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CtscDlg::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  if (paths.isEmpty()) return;
  DropFiles(paths);
  event->acceptProposedAction();
}

void CtscDlg::DropFiles(const QStringList& paths) {
  // A new drop replaces whatever is left of the previous queue; paths are
  // kept whole.
  dropQueue_.clear();
  for (const QString& p : paths) dropQueue_.push_back(p.toStdString());
  dropNext_ = 0;
}

void CtscDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayoutControls();
}

// ------------------------------------------------------------- scroll bar

void CtscDlg::OnScrollBarChanged(int value) {
  view_->jumpRequest = value;
  Requests().redraw = 1;
}

void CtscDlg::UpdateScrollBar(int firstRow, int columns, int visibleColumns, int position, long long length) {
  const QSignalBlocker block(scrollBar_);
  const int last = std::max(0, columns - visibleColumns);
  scrollBar_->setRange(0, std::max(last, firstRow));
  scrollBar_->setValue(firstRow);
  if (columns <= 0) {
    positionLabel_->clear();
    return;
  }
  positionLabel_->setText(ClockText(position / 44100.0) + " / " + ClockText(length / 44100.0));
}

// ------------------------------------------------------------- timer, status

void CtscDlg::EmergTimerProc() {
  RequestWords& rq = Requests();
  if (rq.redraw.exchange(0) != 0) worker_->RequestDraw(1);
  // A queued analysis becomes the worker's job only while no job runs, so a
  // request raised during a job waits for it instead of being dropped.
  if (rq.analysis.load() != 0 && worker_->jobRequest.load() == 0) worker_->jobRequest = 1;
  // The status line follows every new status text (progress while a job
  // runs, results and errors otherwise).
  const unsigned long version = StatusTextVersion();
  if (version != shownStatusVersion_) {
    shownStatusVersion_ = version;
    ShowStatus();
  }
  // The drop queue advances one file per tick while no job runs.
  if (worker_->jobRequest.load() == 0 && !dropQueue_.empty()) {
    if (dropNext_ < static_cast<int>(dropQueue_.size())) {
      const std::string path = dropQueue_[dropNext_];
      rq.openAttemptGuard = 0;
      OpenTracked(path);
      worker_->SetSourcePath(path);
      ++dropNext_;
    } else {
      dropQueue_.clear();
      dropNext_ = 0;
      worker_->drawRequest = 2;  // reload the last opened input and draw
    }
  }
  // A loop played once has ended: the stream stops, so ">" plays again.
  if (IsPlaying() && LoopPlaybackFinished()) StopPlayback();
  UpdateLoopLabel();
  // Outlines follow a new input or a new analysis of it.
  if (showNotes_ && worker_->jobRequest.load() == 0 && InputLoaded() &&
      (worker_->JobsDone() != notesAfterJobs_ || CurrentCacheFolder() != notesFolder_))
    UpdateNoteOutlines();
  const bool playing = AudioReady() && IsPlaying();
  if (playing) worker_->RequestDraw(1);
  worker_->Resume();

  // Idle, the timer slows down so the process does not wake a thousand
  // times a second for nothing; any input event or pending work brings the
  // 1 ms period back (see eventFilter).
  const bool busy = playing || worker_->jobRequest.load() != 0 || rq.analysis.load() != 0 ||
                    rq.redraw.load() != 0 || worker_->drawRequest.load() != 0 || !dropQueue_.empty();
  idleTicks_ = busy ? 0 : idleTicks_ + 1;
  if (idleTicks_ > kIdleTicksBeforeSlowing && timer_->interval() != kIdleTimerMs)
    timer_->setInterval(kIdleTimerMs);
  if (busy && timer_->interval() != 1) timer_->setInterval(1);
}

void CtscDlg::WakeTimer() {
  idleTicks_ = 0;
  if (timer_ != nullptr && timer_->isActive() && timer_->interval() != 1) timer_->start(1);
}

void CtscDlg::ShowStatus() {
  // The text is taken now, on the calling thread, so the line shows what
  // the status was at the moment of the call (before and after each job).
  const std::string text = GetStatusText();
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, text] { ShowStatusText(text); }, Qt::QueuedConnection);
    return;
  }
  ShowStatusText(text);
}

void CtscDlg::ShowStatusText(const std::string& textIn) {
  if (textIn == lastStatus_) return;
  lastStatus_ = textIn;
  // One line: line breaks show as spaces, trailing blanks go.
  QString text = QString::fromUtf8(
      ProgressText(textIn, worker_->JobInputSeconds(), worker_->JobElapsedSeconds()).c_str());
  text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  statusLine_->setText(text);
}

// ------------------------------------------------------------- drawing

CtscDlg::DrawResult CtscDlg::DrawNoteMap(bool reloadSource) {
  if (!InputLoaded() && !reloadSource) {
    mapWidget_->SetPictureValid(false);
    return kDrawNoInput;
  }
  if (worker_->jobRequest.load() != 0) return kDrawJobPending;
  // The reload reads the stored results outside the lock and swaps them in
  // under it (OpenInput takes the lock for the swap).
  if (reloadSource) {
    if (OpenInput(worker_->SourcePath(), GetDialogSettings()) == kOpenLoaded) ShowLoadedInput();
    InputChanged();
  }
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  const CurrentInput cur = GetCurrentInput();
  if (!InputLoaded()) {
    mapWidget_->SetPictureValid(false);
    return kDrawNoInput;
  }
  const std::string folder = cur.cacheFolder;
  if (!surfacesMade_) {
    InvalidateNoteMap(view_.get());
    view_->resetRequest = 1;
    surfacesMade_ = true;
  }
  NoteMapDrawInput in;
  in.cacheFolder = folder;
  // Tiles change only with the folder or through a job; count them again
  // only then (while playing, the map is drawn every tick).
  const int jobs = worker_->JobsDone();
  if (folder != countedFolder_ || jobs != countedAfterJobs_) {
    countedFolder_ = folder;
    countedAfterJobs_ = jobs;
    countedTiles_ = CountTiles(folder);
  }
  in.tileCount = countedTiles_;
  in.playing = AudioReady() && IsPlaying();
  in.playTime = PlaybackTime();
  in.draw = TakeDrawSettings(view_.get());
  RenderNoteMap(view_.get(), in);
  mapWidget_->SetPictureValid(true);

  // The scroll bar and the position readout follow the drawing.
  const int columns = countedTiles_ * kColumnsPerTile;
  const int first = view_->firstRow.load();
  const int visible = static_cast<int>(view_->mapRows * view_->settings.timeScale.load());
  const int position = RowPosition(*view_, 0);
  const LoadedInput& loaded = LoadedInputLocked();
  long long length = loaded.sourceCount;
  if (loaded.summaryCount > 0)
    length = std::max<long long>(length, loaded.summary[loaded.summaryCount - 1].position);
  QMetaObject::invokeMethod(
      this,
      [this, first, columns, visible, position, length] {
        UpdateScrollBar(first, columns, visible, position, length);
      },
      Qt::QueuedConnection);
  PictureChanged();
  return kDrawn;
}

int CtscDlg::SaveSnapshot(const QString& fileName) {
  const QPixmap shot = grab();
  if (shot.isNull()) return 0;
  return shot.save(fileName, "PNG") ? 1 : 0;
}

// ------------------------------------------------------------- notes

bool CtscDlg::TrackLoadedNotes(std::string* folderOut) {
  if (!InputLoaded()) {
    ShowStatusText("Notes: nothing is loaded");
    return false;
  }
  const std::string folder = CurrentCacheFolder();
  *folderOut = folder;
  // The map changes only with the folder or through a job.
  const int jobs = worker_->JobsDone();
  if (folder != notesFolder_ || jobs != notesAfterJobs_) {
    notes_.clear();
    notesReadable_ = TrackNotesInCache(folder, NoteTrackSettings(), &notes_) > 0;
    notesFolder_ = folder;
    notesAfterJobs_ = jobs;
  }
  if (!notesReadable_) ShowStatusText("Notes: the note map of this input cannot be read");
  return notesReadable_;
}

void CtscDlg::UpdateNoteOutlines() {
  std::vector<NoteOutline> outlines;
  std::string folder;
  if (showNotes_ && TrackLoadedNotes(&folder)) {
    // Drawn where the map shows them: the lag taken off the exported times
    // is added back.
    const NoteTrackSettings settings;
    outlines.reserve(notes_.size());
    for (const TrackedNote& n : notes_) {
      NoteOutline o;
      o.firstColumn = std::llround((n.onset + settings.onsetDelaySeconds) / kMapColumnSeconds);
      o.endColumn = std::max<int64_t>(
          o.firstColumn + 1, std::llround((n.offset + settings.offsetDelaySeconds) / kMapColumnSeconds));
      o.semitone = n.midi - kTrackFirstMidi;
      outlines.push_back(o);
    }
  }
  mapWidget_->SetNoteOutlines(std::move(outlines));
}

void CtscDlg::ToggleNoteOutlines() {
  showNotes_ = !showNotes_;
  UpdateNoteOutlines();
  if (showNotes_ && mapWidget_->noteOutlines().empty()) {
    if (InputLoaded() && notesFolder_ == CurrentCacheFolder()) ShowStatusText("Notes: none detected");
  }
}

void CtscDlg::OnExportNotes(bool regionOnly) {
  if (regionOnly && !HasLoopRegion(*view_)) {
    ShowStatusText("Export notes: no loop region (drag over the map, or the [ and ] keys)");
    return;
  }
  if (!InputLoaded()) {
    ShowStatusText("Export notes: nothing is loaded");
    return;
  }
  const QString stem = QFileInfo(QString::fromStdString(GetCurrentInput().path)).completeBaseName();
  const QString path = QFileDialog::getSaveFileName(
      this, regionOnly ? "Export notes of the loop region" : "Export notes",
      QDir::current().filePath(stem + ".mid"), "MIDI files (*.mid *.midi);;All files (*)");
  if (path.isEmpty()) return;
  ExportNotes(path, regionOnly);
}

int CtscDlg::ExportNotes(const QString& midiPathIn, bool regionOnly) {
  std::string folder;
  if (!TrackLoadedNotes(&folder)) return -1;
  std::vector<TrackedNote> notes = notes_;
  if (regionOnly) {
    if (!HasLoopRegion(*view_)) {
      ShowStatusText("Export notes: no loop region (drag over the map, or the [ and ] keys)");
      return -1;
    }
    // The region's columns in the map's time; notes are clipped to it and
    // timed from its start.
    const int64_t columns = CountMapColumns(folder);
    auto columnAt = [&](int32_t position) {
      const int64_t c = FindColumnAtPosition(folder, static_cast<double>(position));
      return c < 0 ? columns : c;
    };
    const double t0 = static_cast<double>(columnAt(view_->loopStart.load())) * kMapColumnSeconds;
    const double t1 = static_cast<double>(columnAt(view_->loopEnd.load())) * kMapColumnSeconds;
    std::vector<TrackedNote> inside;
    for (TrackedNote n : notes) {
      if (n.offset <= t0 || n.onset >= t1) continue;
      n.onset = std::max(n.onset, t0) - t0;
      n.offset = std::min(n.offset, t1) - t0;
      if (n.offset > n.onset) inside.push_back(n);
    }
    notes = std::move(inside);
  }
  // The CSV goes beside the MIDI file under the same name: a name without
  // a suffix gets ".mid", and one ending in ".csv" is not overwritten by it.
  QString midiPath = midiPathIn;
  const QString suffix = QFileInfo(midiPath).suffix().toLower();
  if (suffix.isEmpty()) midiPath += ".mid";
  if (suffix == "csv") midiPath = midiPath.left(midiPath.size() - 4) + ".mid";
  const QFileInfo info(midiPath);
  const QString csvPath = info.dir().filePath(info.completeBaseName() + ".csv");
  if (WriteMidiFile(midiPath.toStdString(), notes, kDefaultTempoBpm) != 0) {
    ShowStatusText("Export notes: cannot write " + midiPath.toStdString());
    return -1;
  }
  if (WriteNotesCsv(csvPath.toStdString(), notes) != 0) {
    ShowStatusText("Export notes: cannot write " + csvPath.toStdString());
    return -1;
  }
  ShowStatusText("Export notes: " + std::to_string(notes.size()) + " note(s) written to " +
                 info.fileName().toStdString() + " and " + QFileInfo(csvPath).fileName().toStdString());
  return static_cast<int>(notes.size());
}

}  // namespace tsc
