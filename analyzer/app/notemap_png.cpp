/*
 * Renders a cache folder's note map off screen and writes it as a PNG. Under AnalyzerLock it seeds
 * the global engine options and a fresh NoteMapView with the DialogSettings defaults, optionally
 * moves to a go-to position, draws all tiles, and saves the view's pixel buffer through
 * QImageWriter. RunPngExport runs this after RunAnalyze has analysed or loaded the input.
 */
#include "analyzer/app/notemap_png.h"

#include <QImage>
#include <QImageWriter>
#include <cstdio>
#include <memory>
#include <mutex>

#include "analyzer/app/notemap_view.h"
#include "analyzer/dsp/analyzer_lock.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/cli.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

int ExportNoteMapPng(const std::string& cacheFolder, int tileCount, const std::string& gotoText,
                     const std::string& pngPath) {
  if (cacheFolder.empty() || tileCount <= 0) {
    std::fprintf(stderr, "tsc: no note map to draw (no analysed tiles)\n");
    return 1;
  }
  // The lock is held until return, covering the settings, the drawing and the file write.
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  // The dialog's initial alias deletion neighbourhood.
  const DialogSettings defaults;
  GlobalEngineOptions().decay.store(defaults.decay);
  GlobalEngineOptions().depth.store(defaults.depth);

  auto view = std::make_unique<NoteMapView>();
  view->settings.noteThold.store(defaults.noteThold);
  view->settings.areaThold.store(defaults.areaThold);
  SetTimeScale(view.get(), defaults.timeScale);
  view->settings.aliasCoeff.store(defaults.aliasCoeff);
  view->settings.iterations.store(defaults.iterations);
  view->settings.scheme.store(0);
  // A reset left by the load would send the view back to row 0 after the go-to.
  Requests().viewReset.store(0);
  // A go-to that does not move the view only prints a warning; the map is then drawn from the
  // start.
  if (!gotoText.empty() && GoToPosition(view.get(), cacheFolder, gotoText) != kGoToMoved)
    std::fprintf(stderr, "tsc: --goto %s is not inside the input; drawing from the start\n",
                 gotoText.c_str());

  NoteMapDrawInput in;
  in.cacheFolder = cacheFolder;
  in.tileCount = tileCount;
  RenderNoteMap(view.get(), in);

  // QImage wraps view->image without copying it: each row is kMapWidth × 4 bytes of 32-bit pixels.
  // The view lives until return, so the buffer outlasts the write.
  const QImage image(reinterpret_cast<const uchar*>(view->image.data()), kMapWidth, kMapHeight, kMapWidth * 4,
                     QImage::Format_RGB32);
  QImageWriter writer(QString::fromLocal8Bit(pngPath.c_str()), "png");
  if (!writer.write(image)) {
    std::fprintf(stderr, "tsc: cannot write %s: %s\n", pngPath.c_str(),
                 writer.errorString().toLocal8Bit().constData());
    return 1;
  }
  return 0;
}

int RunPngExport(const CliOptions& opts) {
  const int status = RunAnalyze(opts);
  // When help was requested or the analysis failed, RunAnalyze's status is returned and nothing is
  // exported.
  if (status != 0 || opts.help) return status;
  const std::string folder = CurrentCacheFolder();
  // An empty folder passes a tile count of 0, so ExportNoteMapPng reports that there is nothing to
  // draw and returns 1.
  return ExportNoteMapPng(folder, folder.empty() ? 0 : CountTiles(folder), opts.gotoText, opts.pngPath);
}

}  // namespace tsc
