// Start of the analyzer window: builds the application object and the main
// dialog, runs the event loop and shuts the worker and audio down on close.
#pragma once

namespace tsc {

// Runs the analyzer window until the dialog closes; returns the exit status.
int RunAnalyzerWindow(int argc, char** argv);

}  // namespace tsc
