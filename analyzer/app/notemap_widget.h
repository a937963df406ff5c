// The note map widget: 1024 x 656 pixels showing the view's image (placed at
// client (0, 32) of the dialog), turning mouse and wheel events into the
// pointer handlers and their readout texts into a signal for the dialog's
// status field.
#pragma once

#include <QWidget>

#include "analyzer/app/notemap_view.h"

namespace tsc {

class NoteMapWidget : public QWidget {
  Q_OBJECT

 public:
  // The view must outlive the widget.
  explicit NoteMapWidget(NoteMapView* view, QWidget* parent = nullptr);

  QSize sizeHint() const override;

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
};

}  // namespace tsc
