#include "analyzer/app/notemap_png.h"

#include <QImage>
#include <QImageWriter>
#include <cstdio>
#include <memory>
#include <mutex>

#include "analyzer/app/notemap_view.h"
#include "analyzer/core/analyzer_lock.h"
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
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  // The dialog's initial settings, its alias deletion neighbourhood included;
  // no reset (one left by the load would undo the go-to).
  const DialogSettings defaults;
  NoteMapDrawSettings draw;
  draw.noteThold = defaults.noteThold;
  draw.areaThold = defaults.areaThold;
  draw.aliasCoeff = defaults.aliasCoeff;
  draw.iterations = defaults.iterations;
  draw.decay = defaults.decay;
  draw.depth = defaults.depth;
  draw.scheme = 0;
  draw.reset = false;

  auto view = std::make_unique<NoteMapView>();
  SetTimeScale(view.get(), defaults.timeScale);
  if (!gotoText.empty() && GoToPosition(view.get(), cacheFolder, gotoText) != kGoToMoved)
    std::fprintf(stderr, "tsc: --goto %s is not inside the input; drawing from the start\n",
                 gotoText.c_str());

  NoteMapDrawInput in;
  in.cacheFolder = cacheFolder;
  in.tileCount = tileCount;
  in.draw = draw;
  RenderNoteMap(view.get(), in);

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
  if (status != 0 || opts.help) return status;
  const std::string folder = CurrentCacheFolder();
  return ExportNoteMapPng(folder, folder.empty() ? 0 : CountTiles(folder), opts.gotoText, opts.pngPath);
}

}  // namespace tsc
