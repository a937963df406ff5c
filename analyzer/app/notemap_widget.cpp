#include "analyzer/app/notemap_widget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <mutex>

#include "analyzer/app/notemap_pointer.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

namespace {

PointerContext CurrentContext() {
  PointerContext ctx;
  ctx.hasInput = !CurrentCacheFolder().empty();
  ctx.jobRunning = Requests().jobRunning.load() != 0 || Requests().analysis.load() != 0;
  return ctx;
}

}  // namespace

NoteMapWidget::NoteMapWidget(NoteMapView* view, QWidget* parent) : QWidget(parent), view_(view) {
  setFixedSize(kMapWidth, kMapHeight);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize NoteMapWidget::sizeHint() const { return QSize(kMapWidth, kMapHeight); }

void NoteMapWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (CurrentCacheFolder().empty()) {
    painter.fillRect(rect(), palette().window());
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  const QImage image(reinterpret_cast<const uchar*>(view_->image.data()), kMapWidth, kMapHeight,
                     kMapWidth * 4, QImage::Format_RGB32);
  painter.drawImage(0, 0, image);
}

void NoteMapWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton)
    OnLeftDown(view_, p.x(), p.y(), CurrentContext());
  else if (event->button() == Qt::RightButton)
    OnRightDown(view_, p.x(), p.y(), CurrentContext());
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
