// The one recursive lock that serialises opening an input, drawing the note
// map and starting, stopping or re-sourcing playback (user-interface thread
// and worker thread). Never taken on the audio thread.
#pragma once

#include <mutex>

namespace tsc {

std::recursive_mutex& AnalyzerLock();

}  // namespace tsc
