// The note map widget: the view's 1024 x 656 image (placed at client (0, 32)
// of the dialog) with a strip of note names below its legend, turning mouse
// and wheel events into the pointer handlers and their readout texts into a
// signal for the dialog's readout field.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/app/notemap_view.h"

namespace tsc {

// Height of the note-name strip below the legend (outside the picture).
constexpr int kNoteStripHeight = 14;

// The labels of the strip: every C of the map (C1 ... C6, octaves numbered as
// the readout numbers them) with the pixel x of its centre.
std::vector<std::pair<int, std::string>> NoteStripLabels();

// A detected note as the map shows it: columns [firstColumn, endColumn) of
// semitone `semitone` above A0 (pixels 10 semitone - 5 ... 10 semitone + 4).
struct NoteOutline {
  int64_t firstColumn = 0;
  int64_t endColumn = 0;
  int semitone = 0;
};

// Picture rows [*y0, *y1) whose columns (tags[y], ascending, -1 for a row not
// drawn) fall inside [first, end); false when none does.
bool OutlineRows(const std::vector<int64_t>& tags, int64_t first, int64_t end, int* y0, int* y1);

class NoteMapWidget : public QWidget {
  Q_OBJECT

 public:
  // The view must outlive the widget.
  explicit NoteMapWidget(NoteMapView* view, QWidget* parent = nullptr);

  QSize sizeHint() const override;

  // The picture is shown only while the input it was drawn from is the
  // current, loaded one (set by the dialog after every drawing and change of
  // input; any thread).
  void SetPictureValid(bool valid);
  bool PictureValid() const { return pictureValid_.load(); }
  // Displayed rows R: resizes the view (under AnalyzerLock()) and the widget
  // to 1024 x (R + 16 + the strip). User-interface thread.
  void SetRows(int rows);
  // Notes drawn over the map as outlines (empty: none). User-interface thread.
  void SetNoteOutlines(std::vector<NoteOutline> notes);
  const std::vector<NoteOutline>& noteOutlines() const { return outlines_; }

 signals:
  // A new readout text for the status field (1012).
  void readoutChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  NoteMapView* view_;
  std::atomic<bool> pictureValid_{false};
  std::vector<NoteOutline> outlines_;
  void PaintOutlines(QPainter* painter);
};

}  // namespace tsc
