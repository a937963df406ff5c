// The analyzer dialog on Qt's offscreen platform: controls, typed values,
// buttons, keys, the drop queue, snapshots, and analyses run by the worker.
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/app/cmon_thread.h"
#include "analyzer/app/notemap_view.h"
#include "analyzer/app/tscdlg.h"
#include "analyzer/dsp/status_text.h"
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
  EXPECT_EQ(dlg_->picture()->geometry(), QRect(0, 32, 1024, 656));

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

TEST_F(DialogTest, RecountMovesDownWithTheDialogHeight) {
  QPushButton* recount = Button(1027);
  QPushButton* rec = Button(1031);
  const QPoint recountAt = recount->pos();
  const QPoint recAt = rec->pos();
  dlg_->resize(dlg_->width(), dlg_->height() + 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(recount->pos(), recountAt + QPoint(0, 100));
  EXPECT_EQ(rec->pos(), recAt);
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

TEST_F(DialogTest, EnterDoesNothingAndEscCloses) {
  QPlainTextEdit* e = Multi(1013);
  e->setFocus();
  e->moveCursor(QTextCursor::End);
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_EQ(e->toPlainText().toStdString(), "0.5\n");  // the multi-line field keeps Enter
  EXPECT_FLOAT_EQ(GetDialogSettings().noteThold, 0.5f);
  QTest::keyClick(Line(1014), Qt::Key_Return);
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_TRUE(dlg_->worker()->Running());

  QTest::keyClick(dlg_.get(), Qt::Key_Escape);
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
  EXPECT_EQ(entries, QStringList{"&About tsc..."});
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

class AnalysisTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();  // the test's own current directory first
    test::PrepareEngineData(fs::current_path());
    // Every text the status field shows.
    QObject::connect(Line(1012), &QLineEdit::textChanged,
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
  WriteTone(dir() / "a.wav", 1.0, 440.0);
  dlg_->OpenChosenFile(QString::fromStdString((dir() / "a.wav").string()));
  const std::string folder = CurrentCacheFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(WaitFor([&] { return Idle() && fs::exists(fs::path(folder) / "cache.wav"); }, 300000));
  EXPECT_GE(IndexOfShown("PLEASE WAIT"), 0);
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
    ASSERT_TRUE(WaitFor([&] { return Idle() && fs::exists(fs::path(folder) / "cache.wav"); }, 300000)) << name;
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
