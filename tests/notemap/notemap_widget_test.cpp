/*
 * Tests NoteMapWidget by sending it synthesized Qt mouse and wheel events, then checking the
 * view's atomic fields, the text of readoutChanged and the redraw request counter. SetUp renders a
 * one-tile map from a temp cache folder and marks an input as loaded from that folder, so the
 * handlers have a map to read. TearDown puts the global current-input and cache-folder state back
 * before the temp dir is removed.
 */
#include "analyzer/app/notemap_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <memory>

#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "tests/common/test_util.h"
#include "tests/notemap/notemap_fixture.h"

namespace tsc {
namespace {

// Qt needs one QApplication before any widget exists, so it is created on the first call and
// reused by every test. It is never deleted. argc and argv are static because QApplication keeps
// references to them.
QApplication* App() {
  static int argc = 1;
  static char name[] = "notemap_widget_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

class WidgetTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    App();
    view = std::make_unique<NoteMapView>();
    const std::string folder = test::WriteTiles("Cache/w", 640);
    NoteMapDrawInput in;
    in.cacheFolder = folder;
    in.tileCount = 1;
    RenderNoteMap(view.get(), in);
    // The input on screen, loaded from that folder.
    SetCurrentInputPath("w.wav");
    MarkCurrentInputLoaded(GetCurrentInput().serial, folder);
    widget = std::make_unique<NoteMapWidget>(view.get());
    // readout holds the last emitted text, so a test can check it right after sending an event.
    QObject::connect(widget.get(), &NoteMapWidget::readoutChanged,
                     [this](const QString& t) { readout = t.toStdString(); });
  }
  void TearDown() override {
    SetCurrentInputPath("testGen.wav");
    SetCurrentCacheFolder("");
    // The widget keeps a raw pointer to view. It is destroyed before view, which as the
    // earlier-declared member outlives it.
    widget.reset();
    TempDirTest::TearDown();
  }
  void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons held) {
    const QPointF p(x, y);
    // The global position comes from mapToGlobal, so local and global coordinates agree.
    QMouseEvent e(type, p, widget->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget.get(), &e);
  }

  std::unique_ptr<NoteMapView> view;
  std::unique_ptr<NoteMapWidget> widget;
  std::string readout;
};

TEST_F(WidgetTest, MouseEventsReachTheHandlersAndTheReadout) {
  EXPECT_EQ(widget->size(), QSize(1024, 656 + kNoteStripHeight));  // with the note names
  Mouse(QEvent::MouseMove, 450, 3, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(readout.substr(0, 30), "F#4+0=369.994 Hz          @  7");
  EXPECT_EQ(view->cursorRow.load(), 3);

  Mouse(QEvent::MouseButtonPress, 450, 10, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(view->leftHeld.load(), 1);
  EXPECT_EQ(view->pressRow.load(), 10);
  Mouse(QEvent::MouseMove, 460, 20, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(readout, "F#4+0, G 4+0 +10           +5120->+2560");
  Mouse(QEvent::MouseButtonRelease, 460, 110, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(view->leftHeld.load(), 0);
  EXPECT_EQ(view->releaseRow.load(), 110);

  // Cleared first so that the check below counts only the request made by this wheel event.
  Requests().redraw.store(0);
  // An angleDelta of 120 is one wheel notch upward.
  QWheelEvent wheel(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget.get(), &wheel);
  EXPECT_EQ(view->rowsUpRequest.load(), 4);
  EXPECT_EQ(Requests().redraw.load(), 1);
}

TEST_F(WidgetTest, NoInputNoReadout) {
  // With no cache folder, the move and press must not reach the handlers: the readout keeps its
  // placeholder and leftHeld stays 0.
  SetCurrentCacheFolder("");
  readout = "kept";
  Mouse(QEvent::MouseMove, 450, 3, Qt::NoButton, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, 450, 10, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(readout, "kept");
  EXPECT_EQ(view->leftHeld.load(), 0);
}

}  // namespace
}  // namespace tsc
