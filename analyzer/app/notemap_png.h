// Export of the note map as a PNG without a window: the picture the dialog
// shows with its initial settings (Note THold 0.5, Area THold 0.1, Time
// Scale 1, Coeff 0.14, Iterations 5, Decay 1.5, Depth 16, scheme 0, cursor at
// (0, 0)), from the first row or from a "Go to Pos:" text.
//
// Needs no display: only QImage and QImageWriter are used.
#pragma once

#include <string>

namespace tsc {

struct CliOptions;

// Draws the map of an analysed cache folder and saves it to pngPath. Returns
// 0 on success, 1 when nothing can be drawn or the file cannot be written
// (with a message on standard error).
int ExportNoteMapPng(const std::string& cacheFolder, int tileCount, const std::string& gotoText,
                     const std::string& pngPath);

// `tsc --analyze INPUT --png OUT.png [--goto POS]`: analyses or loads INPUT
// (RunAnalyze), then exports its map. Returns the process exit status.
int RunPngExport(const CliOptions& opts);

}  // namespace tsc
