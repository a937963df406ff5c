#include "analyzer/app/notemap_widget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cstdio>
#include <mutex>

#include "analyzer/app/notemap_pointer.h"
#include "analyzer/audio/playback.h"
#include "analyzer/dsp/analyzer_lock.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

namespace {

PointerContext CurrentContext() {
  PointerContext ctx;
  const CurrentInput cur = GetCurrentInput();
  ctx.hasInput = cur.loaded && !CurrentCacheFolder().empty();
  ctx.jobRunning = Requests().jobRunning.load() != 0 || Requests().analysis.load() != 0;
  return ctx;
}

// One line on standard output naming what a right press plays (as the other
// progress lines of the program, a dialog program does not show it).
void ReportSourcePlayback() {
  if (!IsPlaying()) return;
  int64_t samples = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    samples = LoadedInputLocked().sourceCount;
  }
  std::printf("playing source %s (%lld samples)\n", InputFileName(CurrentInputPath()).c_str(),
              static_cast<long long>(samples));
  std::fflush(stdout);
}

}  // namespace

std::vector<std::pair<int, std::string>> NoteStripLabels() {
  std::vector<std::pair<int, std::string>> labels;
  // Pixel x shows semitone n = (x + 5) / 10 above A0; C is n = 3 + 12 j, in
  // octave (n + 9) / 12 = j + 1.
  for (int n = 3; n * 10 < 720; n += 12) {
    char name[8];
    std::snprintf(name, sizeof name, "C%d", (n + 9) / 12);
    labels.emplace_back(n * 10, name);
  }
  return labels;
}

NoteMapWidget::NoteMapWidget(NoteMapView* view, QWidget* parent) : QWidget(parent), view_(view) {
  setFixedSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize NoteMapWidget::sizeHint() const {
  return QSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
}

void NoteMapWidget::SetRows(int rows) {
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    ResizeNoteMap(view_, rows);
  }
  setFixedSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
  update();
}

void NoteMapWidget::SetPictureValid(bool valid) {
  if (pictureValid_.exchange(valid) != valid)
    QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void NoteMapWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int pictureHeight = view_->mapRows + kLegendRows;
  const QRect picture(0, 0, kMapWidth, pictureHeight);
  const QRect strip(0, pictureHeight, kMapWidth, kNoteStripHeight);
  painter.fillRect(strip, palette().window());
  painter.setPen(palette().windowText().color());
  for (const auto& [x, text] : NoteStripLabels())
    painter.drawText(QRect(x - 15, pictureHeight, 30, kNoteStripHeight), Qt::AlignCenter,
                     QString::fromStdString(text));
  if (!pictureValid_.load()) {
    painter.fillRect(picture, palette().window());
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  const QImage image(reinterpret_cast<const uchar*>(view_->image.data()), kMapWidth, pictureHeight,
                     kMapWidth * 4, QImage::Format_RGB32);
  painter.drawImage(0, 0, image);
}

void NoteMapWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton)
    OnLeftDown(view_, p.x(), p.y(), CurrentContext());
  else if (event->button() == Qt::RightButton) {
    OnRightDown(view_, p.x(), p.y(), CurrentContext());
    ReportSourcePlayback();
  }
  event->accept();
}

void NoteMapWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  // Not passed on: the base class would run the press handler a second time.
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton)
    OnLeftDoubleClick(view_, CurrentContext());
  else if (event->button() == Qt::RightButton)
    OnRightDown(view_, p.x(), p.y(), CurrentContext());  // a quick second right press plays again
  event->accept();
}

void NoteMapWidget::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton)
    OnLeftUp(view_, p.x(), p.y(), CurrentContext());
  else if (event->button() == Qt::RightButton)
    OnRightUp(view_, CurrentContext());
  event->accept();
}

void NoteMapWidget::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  std::string text;
  if (OnMouseMove(view_, p.x(), p.y(), CurrentContext(), &text))
    emit readoutChanged(QString::fromLatin1(text.c_str()));
  event->accept();
}

void NoteMapWidget::wheelEvent(QWheelEvent* event) {
  // Vertical turns only; a sideways tilt is not a scroll of the map.
  const int delta = event->angleDelta().y();
  if (delta != 0) OnWheel(view_, delta);
  event->accept();
}

}  // namespace tsc
