// tsc: with analysis options on the command line it runs headless; without,
// it opens the analyzer window.
#include <cstdio>
#include <string>

#include "analyzer/app/notemap_png.h"
#include "analyzer/app/tsc_app.h"
#include "analyzer/jobs/cli.h"

int main(int argc, char** argv) {
  tsc::CliOptions opts;
  std::string msg;
  const int mode = tsc::ParseCli(argc, argv, &opts, &msg);
  if (mode == 0) {
    // Headless analysis: no QApplication, so no display is needed.
    if (!opts.pngPath.empty() && !opts.help) return tsc::RunPngExport(opts);
    return tsc::RunAnalyze(opts);
  }
  if (mode == 2) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), tsc::CliHelpText());
    return 2;
  }
  return tsc::RunAnalyzerWindow(argc, argv);
}
