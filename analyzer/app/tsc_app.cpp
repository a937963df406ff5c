#include "analyzer/app/tsc_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "analyzer/app/tscdlg.h"

namespace tsc {

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

int RunAnalyzerWindow(int argc, char** argv) {
  // Without any display Qt would abort; say what to do instead.
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "tsc: no display for the analyzer window (DISPLAY is not set).\n"
                 "Run \"tsc --analyze INPUT\" to analyse without a window, or \"tsc --help\".\n");
    return 1;
  }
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
