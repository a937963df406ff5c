// The analyzer dialog on Qt's offscreen platform: controls, typed values,
// buttons, keys, the drop queue, snapshots, and analyses run by the worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/app/cmon_thread.h"
#include "analyzer/app/notemap_pointer.h"
#include "analyzer/app/notemap_view.h"
#include "analyzer/app/notemap_widget.h"
#include "analyzer/app/tscdlg.h"
#include "analyzer/audio/playback.h"
#include "analyzer/core/alloc_log.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/core/status_text.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

QApplication* App() {
  static int argc = 1;
  static char name[] = "app_dialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Runs the event loop until cond holds or the time is up.
// Runs the event loop until cond holds or the time is up, then once more so
// that what the worker posted before cond became true is shown.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(5);
  }
  QTest::qWait(20);
  return true;
}

class DialogTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    App();
    dlg_ = std::make_unique<CtscDlg>();
    dlg_->show();
    dlg_->OnInitDialog();
  }
  void TearDown() override {
    dlg_.reset();
    test::TempDirTest::TearDown();
  }

  QPlainTextEdit* Multi(int id) { return dlg_->findChild<QPlainTextEdit*>(QString::number(id)); }
  QLineEdit* Line(int id) { return dlg_->findChild<QLineEdit*>(QString::number(id)); }
  QPushButton* Button(int id) { return dlg_->findChild<QPushButton*>(QString::number(id)); }
  QLineEdit* Status() { return dlg_->findChild<QLineEdit*>("status"); }
  NoteMapWidget* Map() { return static_cast<NoteMapWidget*>(dlg_->picture()); }

  // One change report of a multi-line field with the given text.
  void Report(int id, const char* text) { Multi(id)->setPlainText(QString::fromLatin1(text)); }
  // The text reported twice in a row: the field commits it.
  void Commit(int id, const char* text) {
    Report(id, text);
    Report(id, text);
  }
  // Stops the 1 ms timer so a test can run its ticks by hand.
  void HoldTimer() {
    for (QTimer* t : dlg_->findChildren<QTimer*>()) t->stop();
  }

  std::unique_ptr<CtscDlg> dlg_;
};

TEST_F(DialogTest, ControlsTextsAndInitialValues) {
  EXPECT_EQ(dlg_->windowTitle().toStdString(),
            "Music reverse-engineering tool: left btn = play note@mouse poz, right = play source");
  // Texts set by the program at start.
  const std::pair<int, const char*> texts[] = {{1013, "0.5"}, {1015, "0.1"}, {1026, "30"},
                                               {1024, "140"}, {1025, "5"},   {1029, "5"},
                                               {1030, "150"}, {1032, "16"},  {1018, ""}};
  for (const auto& [id, text] : texts) {
    ASSERT_NE(Multi(id), nullptr) << id;
    EXPECT_EQ(Multi(id)->toPlainText().toStdString(), text) << id;
  }
  ASSERT_NE(Line(1014), nullptr);
  EXPECT_EQ(Line(1014)->text().toStdString(), "1");
  ASSERT_NE(Line(1012), nullptr);

  // Visible buttons with their texts, accessible names and places.
  const std::pair<int, const char*> buttons[] = {
      {1020, "Open"}, {1002, "snap"}, {1010, "|<"},         {1009, "<<"},       {1016, "-"},
      {1011, ">"},    {1008, "||"},   {1017, "+"},          {1007, ">>"},       {1019, "Go to Pos:"},
      {1027, "Recount!"}, {1031, "REC!"}};
  for (const auto& [id, text] : buttons) {
    QPushButton* b = Button(id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(b->text().toStdString(), text);
    EXPECT_EQ(b->accessibleName().toStdString(), text);
    EXPECT_TRUE(b->isVisible()) << id;
  }
  EXPECT_EQ(Button(1020)->geometry(), QRect(11, 11, 56, 23));  // 7,7 37x14 in dialog units

  // Hidden controls.
  for (int id : {1, 2, 1000, 1001, 1003, 1004, 1005, 1006}) {
    ASSERT_NE(Button(id), nullptr) << id;
    EXPECT_FALSE(Button(id)->isVisible()) << id;
  }
  QComboBox* schemes = dlg_->findChild<QComboBox*>("1022");
  ASSERT_NE(schemes, nullptr);
  EXPECT_FALSE(schemes->isVisible());
  ASSERT_EQ(schemes->count(), 3);
  EXPECT_EQ(schemes->itemText(1).toStdString(), "wh=B #=R C=G");

  // Each edit field is named after its label for accessibility tools.
  const std::pair<int, const char*> names[] = {
      {1013, "Note THold"}, {1015, "Area THold"}, {1024, "Coeff"},      {1030, "Decay"},
      {1032, "Depth"},      {1025, "Iterations"}, {1018, "Go to Pos:"},
      {1026, "dB, Slideband compression"},        {1029, "Bass boost"}};
  for (const auto& [id, name] : names) EXPECT_EQ(Multi(id)->accessibleName().toStdString(), name);
  EXPECT_EQ(Line(1014)->accessibleName().toStdString(), "Time Scale");
  EXPECT_EQ(Line(1012)->accessibleName().toStdString(), "Note @ pos:");
  EXPECT_EQ(dlg_->picture()->accessibleName().toStdString(), "Note map");
  // The 1024 x 656 picture with the strip of note names below its legend.
  EXPECT_EQ(dlg_->picture()->geometry(), QRect(0, 32, 1024, 656 + kNoteStripHeight));

  // Settings at their initial values; the process-wide Decay/Depth untouched.
  const DialogSettings s = GetDialogSettings();
  EXPECT_FLOAT_EQ(s.noteThold, 0.5f);
  EXPECT_FLOAT_EQ(s.slidebandDb, 30.0f);
  EXPECT_FLOAT_EQ(s.aliasCoeff, 0.14f);
  EXPECT_EQ(s.depth, 16);
  EXPECT_FLOAT_EQ(GlobalEngineOptions().decay.load(), 0.5f);
  // No testGen.wav here: nothing is loaded, the status keeps its first text.
  EXPECT_TRUE(CurrentCacheFolder().empty());
}

TEST_F(DialogTest, RightColumnKeepsToTheRightEdgeAndEveryControlShows) {
  QPushButton* recount = Button(1027);
  QPlainTextEdit* bass = Multi(1029);
  QPushButton* open = Button(1020);
  // "Recount!" sits under its two fields, right of the scroll bar.
  EXPECT_GT(recount->y(), bass->y());
  EXPECT_LT(recount->y() - bass->y(), 60);
  EXPECT_GE(recount->x(), dlg_->scrollBar()->geometry().right());
  const QPoint recountAt = recount->pos();
  const QPoint bassAt = bass->pos();
  const QPoint openAt = open->pos();
  EXPECT_EQ(dlg_->view()->mapRows, 640);
  dlg_->resize(dlg_->width() + 200, dlg_->height() + 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(recount->pos(), recountAt + QPoint(200, 0));
  EXPECT_EQ(bass->pos(), bassAt + QPoint(200, 0));
  EXPECT_EQ(open->pos(), openAt);
  // The map takes the height: 100 more rows, a longer scroll bar and page.
  EXPECT_EQ(dlg_->view()->mapRows, 740);
  EXPECT_GE(dlg_->view()->slotCount, 4 * 740);
  EXPECT_EQ(dlg_->picture()->height(), 740 + 16 + kNoteStripHeight);
  EXPECT_EQ(dlg_->scrollBar()->height(), 740);
  EXPECT_EQ(dlg_->scrollBar()->pageStep(), 370);
  // The smallest window still shows every visible control whole.
  dlg_->resize(100, 100);
  QCoreApplication::processEvents();
  const QRect client = dlg_->rect();
  for (QWidget* w : dlg_->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->parentWidget() != dlg_.get()) continue;
    if (qobject_cast<QSizeGrip*>(w)) continue;
    EXPECT_TRUE(client.contains(w->geometry())) << w->objectName().toStdString();
  }
}

TEST_F(DialogTest, TypedValueAppliesWhenRetypedOverItself) {
  QPlainTextEdit* e = Multi(1013);
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, "0.8");
  EXPECT_EQ(e->toPlainText().toStdString(), "0.8");
  EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.5f);
  // Select the 8 and type it again.
  QTest::keyClick(e, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(e, Qt::Key_8);
  EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.8f);
  EXPECT_FLOAT_EQ(dlg_->view()->settings.noteThold.load(), 0.8f);
  // A committed THold re-renders: rows up and down by 8 each.
  EXPECT_EQ(dlg_->view()->rowsUpRequest.load(), 8);
  EXPECT_EQ(dlg_->view()->rowsDownRequest.load(), 8);
}

TEST_F(DialogTest, TimeScaleAppliesOnEveryReport) {
  QLineEdit* e = Line(1014);
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, "2");
  EXPECT_FLOAT_EQ(dlg_->view()->settings.timeScale.load(), 2.0f);
  QTest::keyClicks(e, "5");  // "25"
  EXPECT_FLOAT_EQ(dlg_->view()->settings.timeScale.load(), 25.0f);
  EXPECT_FLOAT_EQ(GetDialogSettings().timeScale, 25.0f);
  EXPECT_EQ(dlg_->view()->rowsUpRequest.load(), 1);
  EXPECT_EQ(dlg_->view()->rowsDownRequest.load(), 1);
  // Text set by the program is not a report.
  e->setText("3");
  EXPECT_FLOAT_EQ(dlg_->view()->settings.timeScale.load(), 25.0f);
}

TEST_F(DialogTest, CommittedFieldsApplyTheirLimits) {
  Commit(1024, "5000");
  EXPECT_FLOAT_EQ(GetDialogSettings().aliasCoeff, 1.0f);
  EXPECT_FLOAT_EQ(dlg_->view()->settings.aliasCoeff.load(), 1.0f);
  Commit(1024, "-3");
  EXPECT_FLOAT_EQ(GetDialogSettings().aliasCoeff, 0.0f);
  Commit(1032, "0");
  EXPECT_EQ(GetDialogSettings().depth, 1);
  EXPECT_EQ(GlobalEngineOptions().depth.load(), 1);
  Commit(1032, "100");
  EXPECT_EQ(GetDialogSettings().depth, 64);
  EXPECT_EQ(GlobalEngineOptions().depth.load(), 64);
  Commit(1025, "7.9");
  EXPECT_EQ(GetDialogSettings().iterations, 7);
  EXPECT_EQ(dlg_->view()->settings.iterations.load(), 7);
  Commit(1030, "250");
  EXPECT_FLOAT_EQ(GetDialogSettings().decay, 2.0f);
  EXPECT_FLOAT_EQ(GlobalEngineOptions().decay.load(), 2.0f);
  Commit(1015, "11");
  EXPECT_FLOAT_EQ(dlg_->view()->settings.areaThold.load(), 10.0f);

  // The analysis settings reach only the next analysis: the view is not
  // re-rendered.
  dlg_->view()->rowsUpRequest = 0;
  Commit(1026, "-30");
  EXPECT_FLOAT_EQ(GetDialogSettings().slidebandDb, -20.0f);
  Commit(1029, "150");
  EXPECT_FLOAT_EQ(GetDialogSettings().bassBoostDb, 100.0f);
  EXPECT_EQ(dlg_->view()->rowsUpRequest.load(), 0);
  EXPECT_FLOAT_EQ(GlobalEngineOptions().compressionDb.load(), 10.0f);

  // Text that does not parse leaves the setting.
  for (const char* bad : {"nan", "inf", "-inf", "abc"}) {
    Commit(1013, bad);
    EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.5f) << bad;
    Commit(1030, bad);
    EXPECT_FLOAT_EQ(GetDialogSettings().decay, 2.0f) << bad;
  }
  QLineEdit* ts = Line(1014);
  ts->selectAll();
  QTest::keyClicks(ts, "nan");
  EXPECT_FLOAT_EQ(dlg_->view()->settings.timeScale.load(), 1.0f);
}

TEST_F(DialogTest, SmallTimeScaleSilencesTheStepButtonsButNotHalfPageDown) {
  HoldTimer();
  NoteMapView* v = dlg_->view();
  auto clearRequests = [v] {
    v->resetRequest = 0;
    v->halfPageUpRequest = 0;
    v->halfPageDownRequest = 0;
    v->rowsUpRequest = 0;
    v->rowsDownRequest = 0;
  };
  // Time Scale 1: trunc(8 x 1) = 8.
  clearRequests();
  for (int id : {1010, 1009, 1016, 1017}) QTest::mouseClick(Button(id), Qt::LeftButton);
  EXPECT_EQ(v->resetRequest.load(), 8);
  EXPECT_EQ(v->halfPageUpRequest.load(), 8);
  EXPECT_EQ(v->rowsUpRequest.load(), 8);
  EXPECT_EQ(v->rowsDownRequest.load(), 8);

  Line(1014)->selectAll();
  QTest::keyClicks(Line(1014), "0.1");
  clearRequests();
  Requests().redraw = 0;
  for (int id : {1010, 1009, 1016, 1017}) {
    EXPECT_TRUE(Button(id)->isEnabled());
    QTest::mouseClick(Button(id), Qt::LeftButton);
  }
  EXPECT_EQ(v->resetRequest.load(), 0);
  EXPECT_EQ(v->halfPageUpRequest.load(), 0);
  EXPECT_EQ(v->rowsUpRequest.load(), 0);
  EXPECT_EQ(v->rowsDownRequest.load(), 0);
  QTest::mouseClick(Button(1007), Qt::LeftButton);
  EXPECT_EQ(v->halfPageDownRequest.load(), 1);
  EXPECT_EQ(Requests().redraw.load(), 1);
}

TEST_F(DialogTest, ReturnAppliesAFieldAndEscRevertsBeforeItCloses) {
  dlg_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  QPlainTextEdit* e = Multi(1013);
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, "0.8");
  // Typed but not applied: the field shows it is pending.
  EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.5f);
  EXPECT_TRUE(dlg_->FieldPending(1013));
  EXPECT_FALSE(e->styleSheet().isEmpty());
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_EQ(e->toPlainText().toStdString(), "0.8");  // no line break
  EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.8f);
  EXPECT_FLOAT_EQ(dlg_->view()->settings.noteThold.load(), 0.8f);
  EXPECT_FALSE(dlg_->FieldPending(1013));
  EXPECT_TRUE(e->styleSheet().isEmpty());
  EXPECT_TRUE(dlg_->isVisible());

  // Through the same limits table.
  Multi(1032)->setFocus();
  Multi(1032)->selectAll();
  QTest::keyClicks(Multi(1032), "100");
  QTest::keyClick(Multi(1032), Qt::Key_Enter);
  EXPECT_EQ(GetDialogSettings().depth, 64);
  EXPECT_EQ(GlobalEngineOptions().depth.load(), 64);

  // Leaving a field applies what differs from the applied value.
  Multi(1015)->setFocus();
  Multi(1015)->selectAll();
  QTest::keyClicks(Multi(1015), "0.3");
  Multi(1024)->setFocus();
  EXPECT_FLOAT_EQ(dlg_->view()->settings.areaThold.load(), 0.3f);

  // A text that does not parse stays pending and says so.
  Multi(1025)->setFocus();
  Multi(1025)->selectAll();
  QTest::keyClicks(Multi(1025), "many");
  QTest::keyClick(Multi(1025), Qt::Key_Return);
  EXPECT_EQ(GetDialogSettings().iterations, 5);
  EXPECT_TRUE(dlg_->FieldPending(1025));
  EXPECT_NE(Status()->text().indexOf("cannot read"), -1);

  // Esc takes back a pending text; the dialog stays.
  QTest::keyClick(Multi(1025), Qt::Key_Escape);
  EXPECT_EQ(Multi(1025)->toPlainText().toStdString(), "5");
  EXPECT_FALSE(dlg_->FieldPending(1025));
  EXPECT_TRUE(dlg_->isVisible());
  QTest::keyClick(Line(1014), Qt::Key_Return);
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_TRUE(dlg_->worker()->Running());

  // With nothing pending, Esc closes the program.
  QTest::keyClick(Multi(1025), Qt::Key_Escape);
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->worker()->Running());  // the worker was joined
  EXPECT_EQ(TheDialog(), nullptr);
}

TEST_F(DialogTest, AboutBoxFromF1AndFromTheContextMenuOutsideThePicture) {
  dlg_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  QString title;
  QStringList lines;
  QTimer::singleShot(200, [&] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      title = w->windowTitle();
      for (QLabel* l : w->findChildren<QLabel*>()) lines << l->text();
      w->close();
    }
  });
  QTest::keyClick(dlg_.get(), Qt::Key_F1);
  EXPECT_EQ(title.toStdString(), "About Tonescope");
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[1].toStdString(),
            "\"Goto pos\" field accepts time in samples AS in minutes+seconds if entered as XXmYYs");

  // The menu opens beside the picture, never on it (the right button there
  // plays the source).
  QStringList entries;
  auto readMenu = [&] {
    if (QWidget* popup = QApplication::activePopupWidget()) {
      for (QAction* a : popup->actions()) entries << a->text();
      popup->close();
    }
  };
  QTimer::singleShot(200, readMenu);
  QContextMenuEvent outside(QContextMenuEvent::Mouse, QPoint(1100, 650),
                            dlg_->mapToGlobal(QPoint(1100, 650)));
  QCoreApplication::sendEvent(dlg_.get(), &outside);
  // Export entries first; the region's is greyed while there is none.
  EXPECT_EQ(entries,
            (QStringList{"Export notes...", "Export notes of the loop region...", "", "&About tsc..."}));
  entries.clear();
  QContextMenuEvent inside(QContextMenuEvent::Mouse, QPoint(300, 300),
                           dlg_->mapToGlobal(QPoint(300, 300)));
  QCoreApplication::sendEvent(dlg_.get(), &inside);
  QTest::qWait(300);
  readMenu();
  EXPECT_TRUE(entries.isEmpty());
}

TEST_F(DialogTest, DroppedFilesAreOpenedOnePerTickAndANewDropReplacesTheQueue) {
  HoldTimer();
  dlg_->DropFiles({"a.wav", "b.wav", "c.wav"});
  EXPECT_EQ(dlg_->dropQueueCount(), 3);
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    dlg_->EmergTimerProc();
    // None of them exists: the open reports it, and the worker's reload
    // path follows the queue.
    EXPECT_EQ(GetStatusText(), std::string("Couldn'r open ") + name);
    EXPECT_EQ(dlg_->worker()->SourcePath(), name);
  }
  dlg_->EmergTimerProc();  // end of the queue: reload the last one and draw
  EXPECT_EQ(dlg_->dropQueueCount(), 0);

  // A second drop, through the window's drop event, replaces what is left.
  dlg_->DropFiles({"a.wav", "b.wav", "c.wav"});
  dlg_->EmergTimerProc();
  auto* mime = new QMimeData;
  const std::string longName = std::string(300, 'x') + ".wav";  // kept whole
  mime->setUrls({QUrl::fromLocalFile((dir() / "d.wav").c_str()),
                 QUrl::fromLocalFile((dir() / longName).c_str())});
  QDragEnterEvent enter(QPoint(500, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(dlg_.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(500, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(dlg_.get(), &drop);
  EXPECT_EQ(dlg_->dropQueueCount(), 2);
  EXPECT_EQ(dlg_->dropQueueNext(), 0);
  dlg_->EmergTimerProc();
  EXPECT_EQ(dlg_->worker()->SourcePath(), (dir() / "d.wav").string());
  dlg_->EmergTimerProc();
  EXPECT_EQ(dlg_->worker()->SourcePath(), (dir() / longName).string());
  delete mime;
}

TEST_F(DialogTest, OpenOffersTheFilesTheReadersTake) {
  const QStringList filters = OpenFileFilters();
  ASSERT_EQ(filters.size(), 2);
  EXPECT_EQ(filters[1].toStdString(), "All files (*)");
  const std::vector<std::string> taken = {"a.wav",  "b.WAV",  "c.wAv",  "d.sph", "e.SpH", "f.mp3", "g.MP3",
                                          "h.flac", "i.fLAC", "j.fLaC", "k.lst", "l.cue", "m.hue"};
  const std::vector<std::string> refused = {"n.FLAC", "o.Flac", "p.LST", "q.CUE", "r.Hue", "s.txt", "wav"};
  for (const auto& n : taken) test::WriteFileText(dir() / n, "x");
  for (const auto& n : refused) test::WriteFileText(dir() / n, "x");
  // The dialog lists a folder with these globs, matched with case.
  QDir folder(QString::fromStdString(dir().string()));
  folder.setNameFilters(OpenFileGlobs());
  folder.setFilter(QDir::Files | QDir::CaseSensitive);
  QStringList listed = folder.entryList();
  listed.sort();
  QStringList expected;
  for (const auto& n : taken) expected << QString::fromStdString(n);
  expected.sort();
  EXPECT_EQ(listed, expected);
}

TEST_F(DialogTest, NoteNamesLabelEveryCBelowTheLegend) {
  const std::vector<std::pair<int, std::string>> expected = {{30, "C1"},  {150, "C2"}, {270, "C3"},
                                                             {390, "C4"}, {510, "C5"}, {630, "C6"}};
  EXPECT_EQ(NoteStripLabels(), expected);
  // Each is the C of the key legend (KeyKind 2) and reads as C in the
  // readout's octave numbering.
  int32_t keyKind[kMapWidth];
  BuildKeyKind(keyKind);
  for (const auto& [x, name] : expected) {
    EXPECT_EQ(keyKind[x], 2) << name;
    const NoteAt n = NoteAtPixel(x);
    EXPECT_EQ(std::string(n.name, 2) + std::to_string(n.octave), name.substr(0, 1) + " " + name.substr(1));
  }
  // The strip is drawn outside the 1024 x 656 picture, under its legend.
  const QImage shot = dlg_->picture()->grab().toImage();
  ASSERT_EQ(shot.height(), 656 + kNoteStripHeight);
  auto inkAround = [&](int x0) {
    int ink = 0;
    for (int y = 656; y < shot.height(); ++y)
      for (int x = x0 - 12; x <= x0 + 12; ++x)
        if (qGray(shot.pixel(x, y)) < 100) ++ink;
    return ink;
  };
  for (const auto& [x, name] : expected) EXPECT_GT(inkAround(x), 5) << name;
  EXPECT_EQ(inkAround(90), 0);  // between C1 and C2
}

TEST(ProgressText, AddsTheShareAndTheTimeLeft) {
  struct {
    const char* text;
    double inputSeconds, elapsed;
    const char* shown;
  } cases[] = {
      {"WAIT:     1.5s  0.05 of cpu   g.wav      ", 6.0, 1.0,
       "WAIT:     1.5s  0.05 of cpu   g.wav \u2014 25 %, about 3 s left"},
      {"WAIT:       6s  0.05 of cpu   g.wav", 6.0, 4.0,
       "WAIT:       6s  0.05 of cpu   g.wav \u2014 100 %, about 0 s left"},
      {"WAIT:       0s  0.05 of cpu   g.wav", 6.0, 0.0, "WAIT:       0s  0.05 of cpu   g.wav \u2014 0 %"},
      // Unknown length, or another text: as it is.
      {"WAIT:     1.5s  0.05 of cpu   g.mp3", 0.0, 1.0, "WAIT:     1.5s  0.05 of cpu   g.mp3"},
      {"WAIT: preparing Zazozevi Detector Data... !", 6.0, 1.0,
       "WAIT: preparing Zazozevi Detector Data... !"},
      {"finished with g.wav !", 6.0, 1.0, "finished with g.wav !"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.text, c.inputSeconds, c.elapsed), c.shown) << c.text;
}

TEST_F(DialogTest, TwoSnapPressesBeforeTheWorkerRunsGiveOneSnapshot) {
  SetCurrentInputPath("music/x.mp3");
  QTest::mouseClick(Button(1002), Qt::LeftButton);
  QTest::mouseClick(Button(1002), Qt::LeftButton);
  const fs::path first = dir() / "snapz" / "snap_x.mp300000.png";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(first); }, 10000));
  QTest::qWait(700);
  EXPECT_EQ(dlg_->worker()->SnapshotCount(), 1);
  EXPECT_FALSE(fs::exists(dir() / "snapz" / "snap_x.mp300001.png"));
  QImage img(QString::fromStdString(first.string()));
  EXPECT_FALSE(img.isNull());

  QTest::mouseClick(Button(1002), Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir() / "snapz" / "snap_x.mp300001.png"); }, 10000));
}

// ------------------------------------------------------ real analyses

// A short 16-bit mono tone.
void WriteTone(const fs::path& p, double seconds, double hz) {
  const int n = static_cast<int>(seconds * 44100);
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 44100));
  test::WriteWav16(p, 44100, 1, s);
}

std::vector<fs::path> CacheWavs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root / "Cache")) return out;
  for (const auto& e : fs::recursive_directory_iterator(root / "Cache", ec))
    if (e.path().filename() == "cache.wav") out.push_back(e.path());
  return out;
}

// Samples of the loaded input (the playback source); 0 when none.
int64_t LoadedSamples() {
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  return LoadedInputLocked().source != nullptr ? LoadedInputLocked().sourceCount : 0;
}

class AnalysisTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();  // the test's own current directory first
    test::PrepareEngineData(fs::current_path());
    // Every text the status field shows.
    QObject::connect(Status(), &QLineEdit::textChanged,
                     [this](const QString& t) { shown_.push_back(t.toStdString()); });
  }
  bool Idle() {
    return dlg_->worker()->jobRequest.load() == 0 && PendingJobRequests() == 0 &&
           Requests().analysis.load() == 0;
  }
  int IndexOfShown(const std::string& prefix) {
    for (size_t i = 0; i < shown_.size(); ++i)
      if (shown_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> shown_;
};

TEST_F(AnalysisTest, OpeningANewFileRunsItsJobOnTheWorkerAndShowsProgress) {
  WriteTone(dir() / "a.wav", 3.0, 440.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  const std::string folder = CurrentCacheFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(WaitFor([&] { return Idle() && fs::exists(fs::path(folder) / "cache.wav"); }, 300000));
  EXPECT_GE(IndexOfShown("PLEASE WAIT"), 0);
  // Progress in the status line, with its share of the input.
  const int wait = IndexOfShown("WAIT: ");
  ASSERT_GE(wait, 0);
  EXPECT_NE(shown_[wait].find(" %"), std::string::npos) << shown_[wait];
  EXPECT_GE(IndexOfShown("finished with a.wav !"), 0);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "ntz00000.gfx"));

  // Opened again it is a hit; "Recount!" then analyses it anew.
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  EXPECT_EQ(CurrentInputPath(), "a.wav");
  const auto before = fs::last_write_time(fs::path(folder) / "cache.wav");
  shown_.clear();
  QTest::qWait(20);
  QTest::mouseClick(Button(1027), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Idle() && fs::exists(fs::path(folder) / "cache.wav"); }, 300000));
  EXPECT_GE(IndexOfShown("finished with a.wav !"), 0);
  EXPECT_GT(fs::last_write_time(fs::path(folder) / "cache.wav"), before);
  // The reload after the job draws the map of the new analysis.
  EXPECT_TRUE(WaitFor([&] { return dlg_->worker()->drawRequest.load() == 0; }, 10000));
}

TEST_F(AnalysisTest, NamesTheListGrammarWouldMisreadOpenAndAnalyse) {
  for (const std::string name : {"-d40.wav", ";x.wav", "a:b.wav"}) {
    WriteTone(dir() / name, 0.5, 440.0);
    Requests().openAttemptGuard = 0;
    dlg_->OpenChosenFile(QString::fromStdString((dir() / name).string()));
    const std::string folder = CurrentCacheFolder();
    ASSERT_NE(folder.find("/Cache/" + name + "."), std::string::npos) << folder;
    ASSERT_TRUE(WaitFor([&] { return Idle() && fs::exists(fs::path(folder) / "cache.wav"); }, 300000))
        << name;
    EXPECT_GE(IndexOfShown("finished with " + name + " !"), 0) << name;
  }
}

TEST_F(AnalysisTest, AFileOpenedWhileAJobRunsIsAnalysedAfterIt) {
  WriteTone(dir() / "a.wav", 2.0, 440.0);
  WriteTone(dir() / "b.wav", 0.5, 660.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return dlg_->worker()->jobRequest.load() != 0; }, 10000));
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "b.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && CacheWavs(dir()).size() == 2; }, 300000));
  const int a = IndexOfShown("finished with a.wav !");
  const int b = IndexOfShown("finished with b.wav !");
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  // The end of a's job did not load a: the window ends showing b.
  ASSERT_TRUE(WaitFor([&] { return GetCurrentInput().loaded; }, 10000));
  EXPECT_EQ(GetCurrentInput().path, "b.wav");
  EXPECT_NEAR(double(LoadedSamples()), 0.5 * 44100, 0.15 * 44100);
}

TEST_F(AnalysisTest, TheMapShowsAndPlaysTheInputThatWasOpened) {
  WriteTone(dir() / "a.wav", 1.0, 440.0);
  WriteTone(dir() / "b.wav", 10.0, 660.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded && Map()->PictureValid(); }, 300000));
  const std::string folderA = CurrentCacheFolder();
  EXPECT_NEAR(double(LoadedSamples()), 44100, 0.15 * 44100);  // cache.wav drops its edges

  dlg_->OpenChosenFile(QString::fromStdString((dir() / "b.wav").string()));
  // While b's job is pending nothing of a is shown or played.
  EXPECT_FALSE(Map()->PictureValid());
  EXPECT_EQ(LoadedSamples(), 0);
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded && Map()->PictureValid(); }, 300000));
  EXPECT_GE(IndexOfShown("finished with b.wav !"), 0);
  const std::string folderB = CurrentCacheFolder();
  EXPECT_NE(folderB, folderA);
  // Samples and summary are b's, so playback and readouts follow.
  EXPECT_NEAR(double(LoadedSamples()), 10 * 44100, 0.15 * 44100);
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    EXPECT_EQ(dlg_->view()->drawnFolder, folderB);
    EXPECT_GT(LoadedInputLocked().summaryCount, 1700);
  }
  EXPECT_EQ(dlg_->view()->firstRow.load(), 0);

  // The scroll bar spans the whole input: 10 s are 1723 columns in three
  // tiles; one view shows 640 of them.
  QScrollBar* bar = dlg_->scrollBar();
  ASSERT_TRUE(WaitFor([&] { return bar->maximum() > 0; }, 10000));
  EXPECT_EQ(bar->maximum(), 3 * 640 - 640);
  EXPECT_EQ(bar->pageStep(), 320);
  EXPECT_EQ(bar->singleStep(), 8);
  EXPECT_EQ(bar->value(), 0);
  const QString position = dlg_->findChild<QLabel*>("position")->text();
  EXPECT_TRUE(position == "0:00.0 / 0:09.9" || position == "0:00.0 / 0:10.0") << position.toStdString();
  bar->setValue(500);  // a drag
  ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 500; }, 10000));
  // Scroll keys move the map when it has the focus.
  dlg_->picture()->setFocus();
  QTest::keyClick(dlg_->picture(), Qt::Key_PageDown);
  ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 820; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return bar->value() == 820; }, 10000));
  QTest::keyClick(dlg_->picture(), Qt::Key_Home);
  ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 0; }, 10000));
  QTest::keyClick(dlg_->picture(), Qt::Key_Down);
  ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 8; }, 10000));
  QTest::keyClick(dlg_->picture(), Qt::Key_End);
  ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 1280; }, 10000));

  // "Go to Pos:" jumps on Return; texts it cannot read, or positions beyond
  // the input, leave the view and say so.
  struct {
    const char* text;
    bool moves;
  } gotos[] = {{"0:02", true},     {"2s", true},   {"0m2s", true}, {"88200", true},
               {"0:02.000", true}, {"0:2", false}, {"two", false}, {"9:00", false}};
  for (const auto& g : gotos) {
    dlg_->view()->jumpRequest = 0;  // back to the start first
    Requests().redraw = 1;
    ASSERT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() == 0; }, 10000)) << g.text;
    QPlainTextEdit* goTo = Multi(1018);
    goTo->setFocus();
    goTo->selectAll();
    QTest::keyClicks(goTo, g.text);
    QTest::keyClick(goTo, Qt::Key_Return);
    EXPECT_EQ(goTo->toPlainText().toStdString(), g.text);
    if (g.moves) {
      // Column 344 is the first at or after sample 88200 (256 samples a column).
      EXPECT_TRUE(WaitFor([&] { return dlg_->view()->firstRow.load() > 0; }, 10000)) << g.text;
      EXPECT_NEAR(dlg_->view()->firstRow.load(), 88200 / 256, 2) << g.text;
    } else {
      QTest::qWait(50);
      EXPECT_EQ(dlg_->view()->firstRow.load(), 0) << g.text;
      EXPECT_EQ(Status()->text().indexOf("Go to Pos:"), 0) << g.text;
    }
  }
}

std::string ReadText(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// CSV rows after the header: onset, offset, MIDI note.
struct CsvNote {
  double onset, offset;
  int midi;
};
std::vector<CsvNote> ReadCsvNotes(const fs::path& p) {
  std::vector<CsvNote> out;
  std::string text = ReadText(p);
  size_t line = text.find('\n');
  while (line != std::string::npos && line + 1 < text.size()) {
    CsvNote n{};
    float strength = 0;
    if (std::sscanf(text.c_str() + line + 1, "%lf,%lf,%d,%f", &n.onset, &n.offset, &n.midi, &strength) == 4)
      out.push_back(n);
    line = text.find('\n', line + 1);
  }
  return out;
}

TEST_F(AnalysisTest, LoopKeysSpeedControlNoteOutlinesAndExport) {
  // A4 for 3 s: one note, MIDI 69.
  WriteTone(dir() / "a.wav", 3.0, 440.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded && Map()->PictureValid(); }, 300000));
  QLabel* loop = dlg_->findChild<QLabel*>("loop");
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->text().toStdString(), "Loop: none");
  QWidget* map = dlg_->picture();
  map->setFocus();

  // "[" and "]" at the cursor row: row r shows column r (256 samples each).
  dlg_->view()->cursorRow = 100;
  QTest::keyClick(map, Qt::Key_BracketLeft);
  EXPECT_NEAR(dlg_->view()->loopStart.load(), 100 * 256, 2);
  EXPECT_EQ(loop->text().toStdString(), "Loop from 0:00.5 -");
  dlg_->view()->cursorRow = 400;
  QTest::keyClick(map, Qt::Key_BracketRight);
  EXPECT_NEAR(dlg_->view()->loopEnd.load(), 400 * 256, 2);
  EXPECT_EQ(loop->text().toStdString(), "Loop 0:00.5 - 0:02.3, once");
  QTest::keyClick(map, Qt::Key_L);
  EXPECT_EQ(loop->text().toStdString(), "Loop 0:00.5 - 0:02.3, repeat");
  EXPECT_TRUE(PlaybackLoopRepeat());
  // Keys typed into a field stay there.
  Multi(1018)->setFocus();
  QTest::keyClick(Multi(1018), Qt::Key_BracketLeft);
  EXPECT_NEAR(dlg_->view()->loopStart.load(), 100 * 256, 2);
  map->setFocus();

  // Speed: 5 % a step, 25 ... 100 %, shown in its control; pitch +-12.
  QSpinBox* speed = dlg_->speedBox();
  QSpinBox* pitch = dlg_->pitchBox();
  ASSERT_NE(speed, nullptr);
  ASSERT_NE(pitch, nullptr);
  EXPECT_EQ(speed->value(), 100);
  EXPECT_EQ(speed->text().toStdString(), "Speed 100 %");
  QTest::keyClick(map, Qt::Key_Comma);
  QTest::keyClick(map, Qt::Key_Comma);
  EXPECT_EQ(speed->value(), 90);
  EXPECT_EQ(PlaybackSpeed(), 90);
  for (int i = 0; i < 20; ++i) QTest::keyClick(map, Qt::Key_Comma);
  EXPECT_EQ(PlaybackSpeed(), 25);
  EXPECT_EQ(speed->value(), 25);
  QTest::keyClick(map, Qt::Key_Period);
  EXPECT_EQ(PlaybackSpeed(), 30);
  speed->setValue(63);  // typed: snapped to a step
  EXPECT_EQ(PlaybackSpeed() % 5, 0);
  EXPECT_EQ(speed->value(), PlaybackSpeed());
  QTest::keyClick(map, Qt::Key_Minus);
  EXPECT_EQ(PlaybackPitch(), -1);
  for (int i = 0; i < 15; ++i) QTest::keyClick(map, Qt::Key_Equal);
  EXPECT_EQ(PlaybackPitch(), 12);
  EXPECT_EQ(pitch->value(), 12);
  pitch->setValue(0);
  EXPECT_EQ(PlaybackPitch(), 0);
  // Time Scale keeps its meaning: it does not touch the speed.
  const int speedBefore = PlaybackSpeed();
  for (const char* scale : {"2", "1"}) {
    Line(1014)->setFocus();
    Line(1014)->selectAll();
    QTest::keyClicks(Line(1014), scale);
    EXPECT_EQ(dlg_->view()->settings.timeScale.load(), std::atof(scale));
    EXPECT_EQ(PlaybackSpeed(), speedBefore);
  }
  map->setFocus();

  // "N": the detected notes drawn over the map, A4 at pixels 475 ... 484.
  EXPECT_TRUE(Map()->noteOutlines().empty());
  QTest::keyClick(map, Qt::Key_N);
  EXPECT_TRUE(dlg_->NoteOutlinesShown());
  ASSERT_FALSE(Map()->noteOutlines().empty());
  for (const NoteOutline& n : Map()->noteOutlines()) EXPECT_EQ(n.semitone, 69 - 21);
  Requests().redraw = 1;
  QTest::qWait(100);
  const QImage shown = Map()->grab().toImage();
  int white = 0, elsewhere = 0;
  for (int y = 0; y < 640; ++y) {
    white += shown.pixel(475, y) == qRgb(255, 255, 255) ? 1 : 0;
    elsewhere += shown.pixel(365, y) == qRgb(255, 255, 255) ? 1 : 0;
  }
  EXPECT_GT(white, 100);
  EXPECT_EQ(elsewhere, 0);
  QTest::keyClick(map, Qt::Key_N);
  EXPECT_TRUE(Map()->noteOutlines().empty());

  // Export: the whole input, then the loop region timed from its start.
  ASSERT_GE(dlg_->ExportNotes(QString::fromStdString((dir() / "all.mid").string()), false), 1);
  EXPECT_EQ(ReadText(dir() / "all.mid").substr(0, 4), "MThd");
  const std::vector<CsvNote> all = ReadCsvNotes(dir() / "all.csv");
  ASSERT_FALSE(all.empty());
  for (const CsvNote& n : all) EXPECT_EQ(n.midi, 69);
  EXPECT_EQ(ReadText(dir() / "all.csv").rfind("onset_s,offset_s,midi_note,strength\n", 0), 0u);
  EXPECT_EQ(dlg_->ExportNotes(QString::fromStdString((dir() / "part.mid").string()), true), 1);
  const std::vector<CsvNote> part = ReadCsvNotes(dir() / "part.csv");
  ASSERT_EQ(part.size(), 1u);
  EXPECT_NEAR(part[0].onset, 0.0, 1e-6);
  EXPECT_NEAR(part[0].offset, 300 * 256 / 44100.0, 0.02);
  EXPECT_EQ(Status()->text().indexOf("Export notes: 1 note(s) written to part.mid and part.csv"), 0)
      << Status()->text().toStdString();

  // Ctrl+E: the same through the file dialog, which offers a name after the input.
  QString offered;
  const std::string menuMid = (dir() / "menu.mid").string();
  QTimer::singleShot(300, [&] {
    if (auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      offered = fd->selectedFiles().value(0);
      if (auto* name = fd->findChild<QLineEdit*>("fileNameEdit")) {
        name->setText(QString::fromStdString(menuMid));
        QTest::keyClick(name, Qt::Key_Return);
      }
    }
  });
  QTest::keyClick(dlg_.get(), Qt::Key_E, Qt::ControlModifier);
  EXPECT_TRUE(offered.endsWith("/a.mid")) << offered.toStdString();
  EXPECT_EQ(ReadText(dir() / "menu.mid"), ReadText(dir() / "all.mid"));
  EXPECT_EQ(ReadText(dir() / "menu.csv"), ReadText(dir() / "all.csv"));

  // Delete drops the region: nothing to export from it, ">" plays from the cursor.
  QTest::keyClick(map, Qt::Key_Delete);
  EXPECT_EQ(loop->text().toStdString(), "Loop: none, repeat");
  EXPECT_EQ(dlg_->ExportNotes(QString::fromStdString((dir() / "none.mid").string()), true), -1);
  EXPECT_FALSE(fs::exists(dir() / "none.mid"));
  EXPECT_EQ(Status()->text().indexOf("Export notes: no loop region"), 0) << Status()->text().toStdString();
  // A name without a suffix gets ".mid"; one ending in ".csv" keeps the
  // table and puts the MIDI file beside it.
  EXPECT_EQ(dlg_->ExportNotes(QString::fromStdString((dir() / "bare").string()), false),
            static_cast<int>(all.size()));
  EXPECT_EQ(ReadText(dir() / "bare.mid"), ReadText(dir() / "all.mid"));
  EXPECT_EQ(ReadText(dir() / "bare.csv"), ReadText(dir() / "all.csv"));
  EXPECT_EQ(dlg_->ExportNotes(QString::fromStdString((dir() / "t.CSV").string()), false),
            static_cast<int>(all.size()));
  EXPECT_EQ(ReadText(dir() / "t.mid"), ReadText(dir() / "all.mid"));
  EXPECT_EQ(ReadText(dir() / "t.csv"), ReadText(dir() / "all.csv"));
  // An unwritable place says so.
  EXPECT_EQ(dlg_->ExportNotes(QString::fromStdString((dir() / "no" / "x.mid").string()), false), -1);
  EXPECT_EQ(Status()->text().indexOf("Export notes: cannot write"), 0) << Status()->text().toStdString();

  // A new input drops the old one's region.
  QTest::keyClick(map, Qt::Key_L);
  dlg_->view()->cursorRow = 10;
  QTest::keyClick(map, Qt::Key_BracketLeft);
  dlg_->view()->cursorRow = 20;
  QTest::keyClick(map, Qt::Key_BracketRight);
  ASSERT_TRUE(HasLoopRegion(*dlg_->view()));
  WriteTone(dir() / "b.wav", 1.0, 220.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "b.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded && Map()->PictureValid(); }, 300000));
  EXPECT_FALSE(HasLoopRegion(*dlg_->view()));
  EXPECT_TRUE(WaitFor([&] { return loop->text() == "Loop: none"; }, 5000));
  SetPlaybackSpeed(100);
  SetPlaybackPitch(0);
}

TEST_F(AnalysisTest, AFailedJobLoadsNothingAndSaysWhy) {
  WriteTone(dir() / "a.wav", 1.0, 440.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded && Map()->PictureValid(); }, 300000));
  {
    std::FILE* f = std::fopen((dir() / "bad.wav").c_str(), "wb");
    std::fputs("this is not a recording", f);
    std::fclose(f);
  }
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "bad.wav").string()));
  ASSERT_TRUE(WaitFor([&] { return Idle() && dlg_->worker()->JobsDone() == 2; }, 300000));
  QTest::qWait(100);
  EXPECT_FALSE(GetCurrentInput().loaded);
  EXPECT_TRUE(CurrentCacheFolder().empty());
  EXPECT_FALSE(Map()->PictureValid());
  EXPECT_EQ(LoadedSamples(), 0);
  EXPECT_EQ(Status()->text().indexOf("failed: bad.wav"), 0) << Status()->text().toStdString();
}

// Resident size of this process in kB (VmRSS), 0 when unknown.
long ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

TEST_F(AnalysisTest, ReopeningInputsDoesNotGrowMemory) {
  // Ten analysed inputs of different lengths.
  std::vector<fs::path> inputs;
  for (int i = 0; i < 10; ++i) {
    inputs.push_back(dir() / ("in" + std::to_string(i) + ".wav"));
    WriteTone(inputs.back(), 0.5 + 0.25 * i, 220.0 * (1 + i % 3));
  }
  auto open = [&](const fs::path& p) {
    dlg_->OpenChosenFile(QString::fromStdString(p.string()));
    return WaitFor(
        [&] { return Idle() && GetCurrentInput().loaded && GetCurrentInput().path == p.filename().string(); },
        300000);
  };
  for (const auto& p : inputs) ASSERT_TRUE(open(p)) << p;
  // Loaded from their cache folders: the live blocks are those of the input
  // on screen, whatever was open before.
  ASSERT_TRUE(open(inputs[0]));
  const size_t firstLoad = AllocLogOutstanding();
  std::vector<long> rss;
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : inputs) ASSERT_TRUE(open(p)) << p;
    ASSERT_TRUE(open(inputs[0]));
    QTest::qWait(100);
    EXPECT_EQ(AllocLogOutstanding(), firstLoad) << "round " << round;
    rss.push_back(ResidentKb());
  }
  std::printf("resident size after opening ten analysed inputs: %ld kB, again: %ld kB\n", rss[0], rss[1]);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so the resident size
  // says nothing about leaks there; the allocation log above still does.
  EXPECT_LT(rss[1] - rss[0], 10 * 1024);
#endif
}

TEST_F(AnalysisTest, RecountAndSnapshotsFollowTheFileOnScreen) {
  fs::create_directories(dir() / "x");
  fs::create_directories(dir() / "y");
  WriteTone(dir() / "x" / "a.wav", 0.5, 440.0);
  WriteTone(dir() / "y" / "b.wav", 0.5, 660.0);
  auto open = [&](const fs::path& p) {
    dlg_->OpenChosenFile(QString::fromStdString(p.string()));
    return WaitFor([&] { return Idle() && GetCurrentInput().loaded; }, 300000);
  };
  ASSERT_TRUE(open(dir() / "x" / "a.wav"));
  ASSERT_TRUE(open(dir() / "y" / "b.wav"));
  // Re-opened from the cache, the status names it.
  ASSERT_TRUE(open(dir() / "x" / "a.wav"));
  QTest::qWait(20);
  EXPECT_EQ(Status()->text().toStdString(), "loaded a.wav");
  EXPECT_EQ(GetCurrentInput().folder, (dir() / "x").string());
  const std::vector<fs::path> inX = CacheWavs(dir() / "x");
  ASSERT_EQ(inX.size(), 1u);
  const auto before = fs::last_write_time(inX[0]);

  // A later file dialog left the current directory elsewhere.
  QDir::setCurrent(QString::fromStdString((dir() / "y").string()));
  shown_.clear();
  QTest::mouseClick(Button(1027), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Idle() && GetCurrentInput().loaded; }, 300000));
  EXPECT_GE(IndexOfShown("finished with a.wav !"), 0);
  EXPECT_GT(fs::last_write_time(inX[0]), before);
  EXPECT_EQ(CacheWavs(dir() / "y").size(), 1u);  // b's only

  // The snapshot is named after the file on screen and holds the window.
  QTest::mouseClick(Button(1002), Qt::LeftButton);
  const fs::path shot = dir() / "x" / "snapz" / "snap_a.wav00000.png";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(shot); }, 10000));
  QTest::qWait(200);
  const QImage img(QString::fromStdString(shot.string()));
  EXPECT_EQ(img.size(), dlg_->size() * dlg_->devicePixelRatio());
}

TEST_F(AnalysisTest, ClosingDuringAJobStopsItAndJoinsTheWorker) {
  // Five minutes of audio: 81 tiles when analysed to the end.
  WriteTone(dir() / "long.wav", 300.0, 440.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "long.wav").string()));
  const std::string folder = CurrentCacheFolder();
  // Wait until the engine exists and blocks flow (the progress text).
  ASSERT_TRUE(WaitFor([&] { return GetStatusText().rfind("WAIT:", 0) == 0; }, 300000));
  QTest::keyClick(dlg_.get(), Qt::Key_Escape);
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->worker()->Running());
  EXPECT_EQ(Requests().jobRunning.load(), 0);
  EXPECT_EQ(Requests().stopJob.load(), 0);  // ready for a later job
  // The job ended where it was asked to, not at the end of the input.
  EXPECT_LT(CountTiles(folder), 40);
}

}  // namespace
}  // namespace tsc
