/*
 * Shows the note map picture with a strip of C labels under it, and turns mouse and wheel events
 * into pointer-handler calls that carry a context of whether an input is loaded and whether a job
 * runs. Painting copies the view's image onto the widget under AnalyzerLock() and then draws note
 * outlines. Outlines find their picture rows from the slot tags, starting at the topSlot stored by
 * the last drawing. SetRows resizes the view under the same lock, then fits the widget to the new
 * row count.
 */
#include "analyzer/app/notemap_widget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "analyzer/app/notemap_pointer.h"
#include "analyzer/audio/playback.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

namespace {

// An input counts only when it is loaded and has a non-empty cache folder; either a running job or
// a running analysis sets jobRunning.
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
  // Nothing is reported when the right press started no playback.
  if (!IsPlaying()) return;
  int64_t samples = 0;
  {
    // The lock is held only to read the count; printing happens after it is released.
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
    char name[16];
    std::snprintf(name, sizeof name, "C%d", (n + 9) / 12);
    labels.emplace_back(n * 10, name);
  }
  return labels;
}

NoteMapWidget::NoteMapWidget(NoteMapView* view, QWidget* parent) : QWidget(parent), view_(view) {
  setFixedSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Every pixel is painted on each event: the strip, then either the picture or a window-colour
  // fill.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize NoteMapWidget::sizeHint() const {
  return QSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
}

void NoteMapWidget::SetRows(int rows) {
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    // Under the lock, because ResizeNoteMap replaces the rows and image that the drawing uses.
    ResizeNoteMap(view_, rows);
  }
  // Uses mapRows as ResizeNoteMap clamped it to 480 ... 4096, not the requested count.
  setFixedSize(kMapWidth, view_->mapRows + kLegendRows + kNoteStripHeight);
  update();
}

void NoteMapWidget::SetPictureValid(bool valid) {
  // Only a change of validity repaints. The queued call lets a caller on another thread request
  // it.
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
  // The image is wrapped without a copy, so the lock must stay held until drawImage finishes. A
  // stride of 4096 bytes matches one row of 0x00RRGGBB words.
  const QImage image(reinterpret_cast<const uchar*>(view_->image.data()), kMapWidth, pictureHeight,
                     kMapWidth * 4, QImage::Format_RGB32);
  painter.drawImage(0, 0, image);
  if (!outlines_.empty()) PaintOutlines(&painter);
}

// Spans from the first to one past the last row whose tag lies in [first, end), rows between
// included. For example, tags {5, 6, 9, 7} with [6, 8) give rows 1 ... 4. When no row matches, *y0
// and *y1 are left unchanged.
bool OutlineRows(const std::vector<int64_t>& tags, int64_t first, int64_t end, int* y0, int* y1) {
  int a = -1, b = -1;
  for (int y = 0; y < static_cast<int>(tags.size()); ++y) {
    if (tags[y] < first || tags[y] >= end) continue;
    if (a < 0) a = y;
    b = y + 1;
  }
  if (a < 0) return false;
  *y0 = a;
  *y1 = b;
  return true;
}

void NoteMapWidget::SetNoteOutlines(std::vector<NoteOutline> notes) {
  outlines_ = std::move(notes);
  update();
}

void NoteMapWidget::PaintOutlines(QPainter* painter) {
  // Called under AnalyzerLock(): the columns the picture rows show.
  const int R = view_->mapRows;
  std::vector<int64_t> tags(R);
  const int32_t top = view_->topSlot.load();
  for (int y = 0; y < R; ++y) tags[y] = view_->rows[(static_cast<int64_t>(top) + y) % view_->slotCount].tag;
  int64_t lo = INT64_MAX, hi = -1;
  for (int64_t t : tags) {
    // Empty slots (tag -1) take no part in the shown range.
    if (t < 0) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  if (hi < 0) return;
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(QColor(255, 255, 255), 1));
  for (const NoteOutline& n : outlines_) {
    // Skips notes wholly outside the shown columns before the per-row search.
    if (n.endColumn <= lo || n.firstColumn > hi) continue;
    int y0 = 0, y1 = 0;
    if (!OutlineRows(tags, n.firstColumn, n.endColumn, &y0, &y1)) continue;
    // Semitone n covers pixels 10 n - 5 ... 10 n + 4, because x shows (x + 5) / 10.
    const int x = 10 * n.semitone - 5;
    // Shrinking by one pixel keeps the one-pixel pen inside the ten-pixel column. Each outline is
    // at least one row tall.
    painter->drawRect(QRect(x, y0, 10, std::max(y1 - y0, 1)).adjusted(0, 0, -1, -1));
  }
}

void NoteMapWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton)
    OnLeftDown(view_, p.x(), p.y(), CurrentContext());
  else if (event->button() == Qt::RightButton) {
    OnRightDown(view_, p.x(), p.y(), CurrentContext());
    // Reports the source only after OnRightDown, once playback may have started.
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
