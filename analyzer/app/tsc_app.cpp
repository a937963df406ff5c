#include "analyzer/app/tsc_app.h"

#include <QApplication>

#include "analyzer/app/tscdlg.h"

namespace tsc {

int RunAnalyzerWindow(int argc, char** argv) {
  // Layout is in pixels of a 96 dpi screen; never scale it below 1:1 (a
  // server reporting a low dpi would otherwise shrink the 1024-pixel map).
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::Round);
  QApplication app(argc, argv);
  CtscDlg dialog;
  dialog.OnInitDialog();
  dialog.exec();
  dialog.Shutdown();
  return 0;
}

}  // namespace tsc
