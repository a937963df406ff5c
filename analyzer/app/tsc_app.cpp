#include "analyzer/app/tsc_app.h"

#include <QApplication>

#include "analyzer/app/tscdlg.h"

namespace tsc {

int RunAnalyzerWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  CtscDlg dialog;
  dialog.OnInitDialog();
  dialog.exec();
  dialog.Shutdown();
  return 0;
}

}  // namespace tsc
