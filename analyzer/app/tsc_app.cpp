#include "analyzer/app/tsc_app.h"

#include <QApplication>
#include <QDialog>

namespace tsc {

int RunAnalyzerWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog dlg;
  dlg.setWindowTitle(
      "Music reverse-engineering tool: left btn = play note@mouse poz, right = play source");
  dlg.show();
  return app.exec();
}

}  // namespace tsc
