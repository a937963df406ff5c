// File helpers of the engine's cached tables.
#pragma once

namespace tsc {

// True when diagnostics files are wanted (environment TSC_DIAGNOSTICS=1).
bool EngineDiagnosticsEnabled();

}  // namespace tsc
